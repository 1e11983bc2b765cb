#include "zadazi/base/dyn_error.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zadazi::base {
namespace error_internal {

class Backtrace {
 public:
  Backtrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    // Leave out the frames of the capture itself.
    constexpr int kSkip = 2;
    if (n > kSkip) frames_.assign(frames + kSkip, frames + n);
  }
  std::string text() const {
    std::string out;
    char** symbols = ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (i != 0) out.push_back('\n');
      out += fmt::format("{:>4}: ", i);
      if (symbols != nullptr) {
        out += symbols[i];
      } else {
        out += fmt::format("{}", frames_[i]);
      }
    }
    std::free(symbols);  // NOLINT: backtrace_symbols hands out one malloc'd block
    return out;
  }

 private:
  std::vector<void*> frames_;
};

void BacktraceDeleter::operator()(Backtrace* trace) const noexcept { delete trace; }

Record::~Record() = default;

namespace {

bool setting_enables(const char* value) { return std::strcmp(value, "0") != 0; }

bool traces_enabled() {
  static const bool enabled = [] {
    if (const char* lib = std::getenv("VELMORA_LIB_BACKTRACE")) return setting_enables(lib);
    if (const char* all = std::getenv("VELMORA_BACKTRACE")) return setting_enables(all);
    return false;
  }();
  return enabled;
}

template <class S, TextForm Form>
struct TextRecord final : Record {
  explicit TextRecord(S t) : text(std::move(t)) {}
  static void display(const void* p, std::string& out) { out.append(*static_cast<const S*>(p)); }
  static void debug(const void* p, std::string& out) {
    if constexpr (Form == TextForm::Message) {
      append_quoted(out, *static_cast<const S*>(p));
    } else {
      display(p, out);
    }
  }
  static ErrorRef no_source(const void*) { return {}; }
  static constexpr ErrorVTable kVTable{TypeId::of<S>(), &display, &debug, &no_source, nullptr};

  ErrorRef view() const noexcept override { return ErrorRef(&text, &kVTable); }
  void* find(TypeId type) noexcept override { return type == TypeId::of<S>() ? &text : nullptr; }
  S text;
};

}  // namespace

void capture_trace(Record& record) {
  if (traces_enabled()) record.trace.reset(new Backtrace());
}

Record* new_text_record(std::string_view static_text, TextForm form) {
  Record* r;
  if (form == TextForm::Message) {
    r = new TextRecord<std::string_view, TextForm::Message>(static_text);
  } else {
    r = new TextRecord<std::string_view, TextForm::Absent>(static_text);
  }
  capture_trace(*r);
  return r;
}

Record* new_text_record(std::string owned_text) {
  Record* r = new TextRecord<std::string, TextForm::Message>(std::move(owned_text));
  capture_trace(*r);
  return r;
}

}  // namespace error_internal

void DynError::reset() noexcept {
  delete record_;
  record_ = nullptr;
}

std::string DynError::message() const { return view().message(); }

std::string DynError::alternate() const { return chain_text(view()); }

std::string DynError::structure_string() const { return view().debug_string(); }

std::string DynError::backtrace_text() const {
  const error_internal::Record* r = record_;
  while (r != nullptr && !r->trace) r = r->inner();
  return r != nullptr ? r->trace->text() : std::string();
}

namespace {

// Appends a message whose further lines are indented to line up under the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string DynError::debug_string() const {
  std::string out = message();
  std::vector<std::string> causes;
  for (ErrorRef link = view().source(); link; link = link.source()) causes.push_back(link.message());
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes[0], "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  std::string trace = backtrace_text();
  if (!trace.empty()) {
    out += "\n\nStack backtrace:\n";
    out += trace;
  }
  return out;
}

namespace {

// The I/O form or a type's own protocol-safe text; false for any other error.
bool append_known(std::string& out, ErrorRef error) {
  if (const auto* io = error.downcast<IoError>()) {
    append_redacted_io_text(out, *io);
    return true;
  }
  if (error.has_redacted_form()) {
    error.append_redacted_form(out);
    return true;
  }
  return false;
}

}  // namespace

void append_redacted_error_text(std::string& out, ErrorRef error) {
  // What stands for an error of a type that has no log-safe form.
  constexpr std::string_view kExternal = "external error";
  if (append_known(out, error)) return;
  out += kExternal;
  constexpr int kMaxSources = 7;
  int walked = 0;
  for (ErrorRef link = error.source(); link; link = link.source()) {
    if (walked == kMaxSources) {
      out += ": ...";
      return;
    }
    ++walked;
    out += ": ";
    if (append_known(out, link)) return;
    out += kExternal;
  }
}

std::string redacted_error_text(ErrorRef error) {
  std::string out;
  append_redacted_error_text(out, error);
  return out;
}

}  // namespace zadazi::base
