#include "zadazi/base/dyn_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "zadazi/base/try.h"
#include "zadazi/base/validation_error.h"

namespace zadazi::base {
namespace {

// A small family of typed errors: a leaf, a wrapper that names it as its source, a type with its own
// protocol-safe text, and a foreign type with a source.
enum class Leaf { Short, Bad };
std::string_view message(Leaf l) { return l == Leaf::Short ? "input too short" : "input is bad"; }
std::string debug_string(Leaf l) { return l == Leaf::Short ? "Short" : "Bad"; }

struct Wrapper {
  Leaf inner;
  std::string message() const { return fmt::format("read failed: {}", base::message(inner)); }
  std::string debug_string() const { return fmt::format("Wrapper({})", base::debug_string(inner)); }
  ErrorRef source() const { return ErrorRef::of(inner); }
};

struct Safe {
  std::string message() const { return "safe failure with secret 4915551234"; }
  friend void append_redacted(std::string& out, const Safe&) { out += "safe failure"; }
};

struct Foreign {
  std::vector<Foreign>* next = nullptr;  // a chain of foreign errors, outermost first
  int depth = 0;
  std::string message() const { return fmt::format("foreign {}", depth); }
  ErrorRef source() const {
    if (next == nullptr || depth + 1 >= static_cast<int>(next->size())) return {};
    return ErrorRef::of((*next)[depth + 1]);
  }
};

struct ForeignOver {
  IoError io;
  std::string message() const { return "foreign over io"; }
  ErrorRef source() const { return ErrorRef::of(io); }
};

std::vector<std::string> messages(const DynError& e) {
  std::vector<std::string> out;
  for (ErrorRef link : e.chain()) out.push_back(link.message());
  return out;
}

TEST(DynErrorTest, HandleIsOnePointer) { static_assert(sizeof(DynError) == sizeof(void*)); }

TEST(DynErrorTest, MessagesFromStaticAndFormattedText) {
  DynError s = make_error("the host resolved to no address");
  EXPECT_EQ(s.message(), "the host resolved to no address");
  EXPECT_EQ(s.structure_string(), "\"the host resolved to no address\"");
  EXPECT_NE(s.downcast_ref<std::string_view>(), nullptr);
  EXPECT_EQ(s.downcast_ref<std::string>(), nullptr);  // no owned text
  EXPECT_FALSE(s.view().source());

  DynError f = make_error("{} resolved to no address", "example.org");
  EXPECT_EQ(f.message(), "example.org resolved to no address");
  ASSERT_NE(f.downcast_ref<std::string>(), nullptr);
  EXPECT_EQ(f.downcast_ref<std::string_view>(), nullptr);

  DynError o = make_error(std::string("line one\n\"two\""));
  EXPECT_EQ(o.structure_string(), "\"line one\\n\\\"two\\\"\"");
}

TEST(DynErrorTest, TypedErrorKeepsItsDisplayDebugAndChain) {
  DynError e = Wrapper{Leaf::Bad};
  EXPECT_EQ(e.message(), "read failed: input is bad");
  EXPECT_EQ(e.structure_string(), "Wrapper(Bad)");
  EXPECT_EQ(messages(e), (std::vector<std::string>{"read failed: input is bad", "input is bad"}));
  // A wrapper that repeats its source's message repeats it in the alternate form too.
  EXPECT_EQ(e.alternate(), "read failed: input is bad: input is bad");
  EXPECT_EQ(fmt::format("{}", e), "read failed: input is bad");
  EXPECT_EQ(fmt::format("{:#}", e), "read failed: input is bad: input is bad");
  EXPECT_TRUE(e.view().is<Wrapper>());
  EXPECT_EQ(e.view().source().type_id(), TypeId::of<Leaf>());
}

TEST(DynErrorTest, ErrorInterfaceAnswersEveryOperation) {
  DynError e = Wrapper{Leaf::Short};
  ErrorRef r = e.view();
  EXPECT_EQ(r.description(), "description() is deprecated; use Display");
  EXPECT_EQ(r.cause(), r.source());
  ErrorRequest request;
  r.provide(request);  // supplies nothing
  EXPECT_NE(r.type_id(), TypeId::of<Leaf>());
  EXPECT_EQ(r.source().type_id(), TypeId::of<Leaf>());
  EXPECT_FALSE(r.source().source());
}

TEST(DynErrorTest, ContextOnTypedAndDynamicFailures) {
  DynError store = add_context("failed to stage new signed pre-key", Wrapper{Leaf::Short});
  EXPECT_EQ(store.message(), "failed to stage new signed pre-key");
  EXPECT_EQ(store.alternate(), "failed to stage new signed pre-key: read failed: input too short: input too short");
  EXPECT_EQ(store.structure_string(),
            "Error { context: \"failed to stage new signed pre-key\", source: Wrapper(Short) }");

  DynError outer = add_context(std::string("refresh for 123@lid"), std::move(store));
  EXPECT_EQ(outer.message(), "refresh for 123@lid");
  EXPECT_EQ(messages(outer), (std::vector<std::string>{"refresh for 123@lid", "failed to stage new signed pre-key",
                                                       "read failed: input too short", "input too short"}));
  EXPECT_EQ(outer.structure_string(),
            "Error { context: \"refresh for 123@lid\", source: Error { context: \"failed to stage new signed "
            "pre-key\", source: Wrapper(Short) } }");
}

TEST(DynErrorTest, BorrowingDowncastLooksIntoContexts) {
  DynError e = add_context("ctx", Wrapper{Leaf::Bad});
  ASSERT_NE(e.downcast_ref<Wrapper>(), nullptr);
  EXPECT_EQ(e.downcast_ref<Wrapper>()->inner, Leaf::Bad);
  ASSERT_NE(e.downcast_ref<std::string_view>(), nullptr);
  EXPECT_EQ(*e.downcast_ref<std::string_view>(), "ctx");
  EXPECT_EQ(e.downcast_ref<Leaf>(), nullptr);  // a source is not held directly

  DynError over = add_context(std::string("owned"), std::move(e));
  EXPECT_EQ(*over.downcast_ref<std::string>(), "owned");
  EXPECT_NE(over.downcast_ref<Wrapper>(), nullptr);
  EXPECT_EQ(*over.downcast_ref<std::string_view>(), "ctx");  // asked of the inner DynError
}

TEST(DynErrorTest, DowncastByValueTakesOrGivesBack) {
  auto taken = DynError(add_context("ctx", Wrapper{Leaf::Short})).downcast<Wrapper>();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->inner, Leaf::Short);

  auto missed = DynError(Wrapper{Leaf::Bad}).downcast<Safe>();
  ASSERT_FALSE(missed.has_value());
  EXPECT_EQ(missed.error().message(), "read failed: input is bad");
}

TEST(DynErrorTest, ReportListsTheCauses) {
  struct Case {
    const char* name;
    DynError error;
    std::string want;
  };
  Case cases[] = {
      {"no cause", make_error("alone"), "alone"},
      {"one cause", add_context("outer", Leaf::Short), "outer\n\nCaused by:\n    input too short"},
      {"numbered causes", add_context("outer", Wrapper{Leaf::Bad}),
       "outer\n\nCaused by:\n    0: read failed: input is bad\n    1: input is bad"},
      {"multi-line single", add_context("outer", make_error(std::string("a\nb"))), "outer\n\nCaused by:\n    a\n    b"},
      {"multi-line numbered", add_context("outer", add_context(std::string("x\ny"), Leaf::Bad)),
       "outer\n\nCaused by:\n    0: x\n       y\n    1: input is bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.debug_string(), c.want);
    EXPECT_TRUE(c.error.backtrace_text().empty());  // capture is off in this process
  }
}

TEST(DynErrorTest, ContextConvertersAndTry) {
  int made = 0;
  auto make = [&] {
    ++made;
    return fmt::format("refresh for {}", 7);
  };
  std::expected<int, Leaf> ok = 3;
  auto still_ok = with_context(std::move(ok), make);
  EXPECT_EQ(made, 0);  // the callback runs only on failure
  EXPECT_EQ(*still_ok, 3);

  std::expected<int, Leaf> bad = std::unexpected(Leaf::Bad);
  auto failed = with_context(std::move(bad), make);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(failed.error().alternate(), "refresh for 7: input is bad");

  auto step = [](bool good) -> std::expected<int, Wrapper> {
    if (!good) return std::unexpected(Wrapper{Leaf::Short});
    return 2;
  };
  auto run = [&](bool good) -> std::expected<int, DynError> {
    TRY_ASSIGN_CONTEXT(v, step(good), "failed to flush prekey watermarks");
    TRY_CONTEXT(step(v == 2), [&] { return fmt::format("second step after {}", v); });
    TRY(step(true));  // a typed error converts by itself
    return v * 10;
  };
  EXPECT_EQ(*run(true), 20);
  auto r = run(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to flush prekey watermarks");
  EXPECT_NE(r.error().downcast_ref<Wrapper>(), nullptr);
}

TEST(DynErrorTest, AbsentValueBecomesMessageOnly) {
  EXPECT_EQ(*ok_or(std::optional<int>(4), "no value"), 4);
  auto missing = ok_or(std::optional<int>(), "a pre-resolved group encryption address is missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "a pre-resolved group encryption address is missing");
  EXPECT_EQ(missing.error().structure_string(), "a pre-resolved group encryption address is missing");
  EXPECT_NE(missing.error().downcast_ref<std::string_view>(), nullptr);
}

TEST(DynErrorTest, RedactedForm) {
  std::vector<Foreign> four(4);
  for (int i = 0; i < 4; ++i) four[i] = Foreign{&four, i};
  std::vector<Foreign> nine(9);
  for (int i = 0; i < 9; ++i) nine[i] = Foreign{&nine, i};

  struct Case {
    const char* name;
    DynError error;
    std::string want;
  };
  Case cases[] = {
      {"io without os number", IoError(IoErrorKind::NotFound), "I/O NotFound (os=None)"},
      {"io with os number", IoError::from_os(ETIMEDOUT), "I/O TimedOut (os=Some(110))"},
      {"io text never shown", IoError(IoErrorKind::TimedOut, std::string("peer 4915551234")), "I/O TimedOut (os=None)"},
      {"own safe text", Safe{}, "safe failure"},
      {"safe under a foreign error", add_context(std::string("secret 123"), Safe{}), "external error: safe failure"},
      {"foreign over io", ForeignOver{IoError::from_os(EACCES)}, "external error: I/O PermissionDenied (os=Some(13))"},
      {"four foreign links", four[0], "external error: external error: external error: external error"},
      {"more than seven sources", nine[0],
       "external error: external error: external error: external error: external error: external error: external "
       "error: external error: ..."},
      {"message", make_error("secret 4915551234"), "external error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redacted_error_text(c.error), c.want);
  }
  // Exactly seven sources are all written, with no ellipsis.
  std::vector<Foreign> eight(8);
  for (int i = 0; i < 8; ++i) eight[i] = Foreign{&eight, i};
  std::string seven = redacted_error_text(ErrorRef::of(eight[0]));
  EXPECT_EQ(seven.find("..."), std::string::npos);
  EXPECT_EQ(std::count(seven.begin(), seven.end(), ':'), 7);
}

struct Payload {
  int value;
  std::string message() const { return fmt::format("payload {}", value); }
};

TEST(DynErrorTest, ChainSearchesAndIoPayloads) {
  DynError packed = add_context("download body", IoError(IoErrorKind::Other, DynError(Payload{5})));
  // The I/O error shows its payload's message; the payload is not a link of the chain.
  EXPECT_EQ(packed.alternate(), "download body: payload 5");
  EXPECT_EQ(find_in_chain<Payload>(packed), nullptr);
  ASSERT_NE(find_in_chain_through_io<Payload>(packed), nullptr);
  EXPECT_EQ(find_in_chain_through_io<Payload>(packed)->value, 5);
  ASSERT_NE(find_in_chain<IoError>(packed), nullptr);
  EXPECT_EQ(find_in_chain<IoError>(packed)->kind(), IoErrorKind::Other);

  DynError plain = add_context("outer", Wrapper{Leaf::Bad});
  ASSERT_NE(find_in_chain<Leaf>(plain), nullptr);
  EXPECT_EQ(*find_in_chain<Leaf>(plain), Leaf::Bad);
  EXPECT_EQ(find_in_chain<Safe>(plain), nullptr);
}

TEST(IoErrorTest, MessagesAndDebugForms) {
  IoError os = IoError::from_os(ENOENT);
  EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(os.os_code(), ENOENT);
  EXPECT_EQ(os.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug_string(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  IoError bare(IoErrorKind::UnexpectedEof);
  EXPECT_EQ(bare.message(), "unexpected end of file");
  EXPECT_EQ(bare.debug_string(), "Kind(UnexpectedEof)");
  EXPECT_FALSE(bare.os_code());

  IoError text(IoErrorKind::Other, std::string("no address answered"));
  EXPECT_EQ(text.message(), "no address answered");
  EXPECT_EQ(text.debug_string(), "Custom { kind: Other, error: \"no address answered\" }");
  EXPECT_FALSE(text.source());

  IoError wrapped(IoErrorKind::Other, DynError(Wrapper{Leaf::Short}));
  EXPECT_EQ(wrapped.message(), "read failed: input too short");
  EXPECT_EQ(wrapped.source().type_id(), TypeId::of<Leaf>());  // the payload's own source
  IoError copy = wrapped;
  EXPECT_EQ(copy, wrapped);
  EXPECT_EQ(copy.payload_as<Wrapper>(), wrapped.payload_as<Wrapper>());  // copies share the payload

  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::connection_refused)).kind(),
            IoErrorKind::ConnectionRefused);
}

TEST(IoErrorTest, KindsFromErrno) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string_view name;
  } cases[] = {
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "TimedOut"},
      {EAGAIN, IoErrorKind::WouldBlock, "WouldBlock"},
      {EPIPE, IoErrorKind::BrokenPipe, "BrokenPipe"},
      {ENOSPC, IoErrorKind::StorageFull, "StorageFull"},
      {EPROTO, IoErrorKind::Uncategorized, "Uncategorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(io_error_kind_from_errno(c.code), c.kind);
    EXPECT_EQ(io_error_kind_name(c.kind), c.name);
  }
}

TEST(ErrorDebugTest, QuotingAndDurations) {
  struct Quote {
    std::string_view in, want;
  } quotes[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string_view("t\tn\nr\rz\0", 8), "\"t\\tn\\nr\\rz\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\x{ff}\""},
  };
  for (const auto& q : quotes) EXPECT_EQ(quoted(q.in), q.want);

  struct Dur {
    std::uint64_t s;
    std::uint32_t ns;
    std::string_view want;
  } durations[] = {
      {180, 0, "180s"},        {1, 500'000'000, "1.5s"},   {1, 1, "1.000000001s"}, {0, 250'000'000, "250ms"},
      {0, 1'500'000, "1.5ms"}, {0, 12'500, "12.5\u00b5s"}, {0, 7, "7ns"},          {0, 0, "0ns"},
  };
  for (const auto& d : durations) {
    std::string out;
    append_duration_debug(out, d.s, d.ns);
    EXPECT_EQ(out, d.want);
  }
}

TEST(ValidationErrorTest, MetricOnlyInTheDebugForm) {
  DynError e = ValidationError{"padding", "pad_len=300", "padding longer than the payload"};
  EXPECT_EQ(e.message(), "padding: padding longer than the payload");
  EXPECT_EQ(
      e.structure_string(),
      "ValidationError { class: \"padding\", metric: \"pad_len=300\", message: \"padding longer than the payload\" }");
  EXPECT_FALSE(e.view().source());
}

}  // namespace
}  // namespace zadazi::base
