#include "velmora/archive/chat_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

#include "internal/export_writer.h"
#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/failures.h"

namespace velmora::archive {

namespace base = zadazi::base;
namespace fs = std::filesystem;
namespace k = content::kind;
using archive_internal::io_error;

namespace {

constexpr std::string_view kMapHost = "maps.google.com";
constexpr std::int64_t kPage = 128;

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string shortest(double v) {
  std::array<char, 512> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

std::string sender_label(bool from_me, std::string_view sender, const std::optional<std::string>& name) {
  if (from_me) return "You";
  if (name && !name->empty()) return one_line(*name);
  return one_line(sender.substr(0, sender.find('@')));
}

std::string message_text(const content::Content& c) {
  if (const auto* d = std::get_if<k::Document>(&c)) {
    return "Document: " + d->file_name + (d->caption ? "\n" + *d->caption : std::string());
  }
  if (const auto* p = std::get_if<k::StickerPack>(&c)) {
    return "Sticker pack: " + p->name + (p->caption ? "\n" + *p->caption : std::string());
  }
  if (const auto* l = std::get_if<k::Location>(&c)) {
    return "Location: " + l->name.value_or("") + "\n" + l->address.value_or("") + "\n" +
           map_link(l->latitude, l->longitude);
  }
  if (const auto* l = std::get_if<k::LiveLocation>(&c)) {
    return "Live location (last saved position): " + map_link(l->latitude, l->longitude);
  }
  if (const auto* contact = std::get_if<k::Contact>(&c))
    return "Contact: " + contact->display_name + "\n" + contact->vcard;
  if (const auto* poll = std::get_if<k::Poll>(&c)) {
    std::string text = "Poll: " + poll->question + "\n";
    for (std::size_t i = 0; i < poll->options.size(); ++i) {
      if (i > 0) text += "\n";
      text += "  - " + poll->options[i];
    }
    return text;
  }
  return content_preview_with_caption(c);
}

std::string file_name_of(const std::optional<fs::path>& path) {
  if (!path) return "attachment";
  const std::string name = path->filename().string();
  return name.empty() ? "attachment" : name;
}

struct Attachment {
  std::optional<fs::path> path;
  std::string name;
};

std::vector<Attachment> attachments_of(const content::Content& c) {
  std::vector<Attachment> out;
  auto media = [&](const content::Media& m) { out.push_back({m.path, file_name_of(m.path)}); };
  if (const auto* image = std::get_if<k::Image>(&c)) {
    media(image->media);
    if (image->motion) out.push_back({image->motion->path, "motion.mp4"});
  } else if (const auto* video = std::get_if<k::Video>(&c)) {
    media(video->media);
  } else if (const auto* audio = std::get_if<k::Audio>(&c)) {
    media(audio->media);
  } else if (const auto* sticker = std::get_if<k::Sticker>(&c)) {
    media(sticker->media);
  } else if (const auto* doc = std::get_if<k::Document>(&c)) {
    out.push_back({doc->media.path, doc->file_name});
  } else if (const auto* interactive = std::get_if<k::Interactive>(&c); interactive && interactive->card) {
    if (interactive->card->image) media(*interactive->card->image);
    for (std::size_t i = 0; i < interactive->card->carousel.size(); ++i) {
      const auto& card = interactive->card->carousel[i];
      if (card.image) out.push_back({card.image->path, "card-" + std::to_string(i + 1) + ".jpg"});
    }
  }
  return out;
}

base::DynError cancelled() { return base::make_error("Export cancelled"); }

struct Cursor {
  std::int64_t timestamp = std::numeric_limits<std::int64_t>::min();
  std::int64_t order = std::numeric_limits<std::int64_t>::min();
  std::int64_t rowid = std::numeric_limits<std::int64_t>::min();
};

// Rolls the export's read transaction back whatever happens.
class ReadTransaction {
 public:
  explicit ReadTransaction(sql::Connection& conn) : conn_(conn) {}
  ~ReadTransaction() {
    if (open_) (void)conn_.execute_batch("ROLLBACK");
  }
  Result<void> begin() {
    if (auto done = conn_.execute_batch("BEGIN DEFERRED"); !done) return std::unexpected(std::move(done).error());
    open_ = true;
    return {};
  }

 private:
  sql::Connection& conn_;
  bool open_ = false;
};

Result<ChatRow> exportable_chat(sql::Connection& conn, std::string_view chat, bool at_start) {
  TRY_ASSIGN(row, archive_internal::chat_on(conn, chat));
  if (at_start) {
    if (!row) return std::unexpected(base::make_error("This chat is no longer available"));
    if (row->locked) return std::unexpected(base::make_error("Locked chats cannot be exported"));
  } else if (!row || row->locked) {
    return std::unexpected(base::make_error("This chat is no longer available for export"));
  }
  return std::move(*row);
}

}  // namespace

std::optional<std::string> export_time(std::int64_t t) {
  if (t < -377705023201LL || t > 253402207200LL) return std::nullopt;
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&tt, &tm) == nullptr) return std::nullopt;
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%d/%m/%Y, %H:%M:%S", &tm);
  if (n == 0) return std::nullopt;
  return std::string(buffer, n);
}

std::string map_link(double latitude, double longitude) {
  return "https://" + std::string(kMapHost) + "/?q=" + shortest(latitude) + "," + shortest(longitude);
}

std::string sanitized_entry_name(std::string_view name) {
  std::u32string chars;
  // Decoded by code points so the 100-character cut never splits one; bytes that are not UTF-8 become '_'.
  for (std::size_t i = 0; i < name.size() && chars.size() < 100;) {
    const auto b = static_cast<unsigned char>(name[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > name.size()) {
      chars.push_back(U'_');
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : b & (0x7f >> len);
    bool valid = true;
    for (std::size_t j = 1; j < len; ++j) {
      const auto cont = static_cast<unsigned char>(name[i + j]);
      if ((cont & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (cont & 0x3f);
    }
    chars.push_back(valid ? cp : U'_');
    i += valid ? len : 1;
  }
  for (char32_t& c : chars) {
    const bool control = c <= 0x1f || (c >= 0x7f && c <= 0x9f);
    if (control || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U'_';
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && (chars[first] == U' ' || chars[first] == U'.')) ++first;
  while (last > first && (chars[last - 1] == U' ' || chars[last - 1] == U'.')) --last;
  if (first == last) return "attachment";
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = chars[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

Result<ExportCounts> export_chat(sql::Connection& conn, std::string_view chat, const fs::path& destination,
                                 bool with_attachments, const std::atomic<bool>& cancel,
                                 const ExportProgress& progress) {
  ReadTransaction transaction(conn);
  TRY(transaction.begin());
  TRY_ASSIGN(row, exportable_chat(conn, chat, true));
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return std::unexpected(base::make_error("Choose an export folder"));
  TRY_ASSIGN(text, archive_internal::TempFile::create(folder));
  std::optional<archive_internal::ZipWriter> zip;
  if (with_attachments) {
    TRY_ASSIGN(zip_file, archive_internal::TempFile::create(folder));
    TRY_ASSIGN(writer, archive_internal::ZipWriter::start(std::move(zip_file)));
    zip.emplace(std::move(writer));
  }
  TRY(text.write("Velmora chat export: " + one_line(row.name) +
                 "\nTimes are UTC. Only locally saved messages are included.\nNo history or attachments were "
                 "downloaded for this export.\n\n"));

  std::int64_t bound = 0;
  {
    auto stmt = conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM messages WHERE chat = ?1");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_text(chat);
    auto v = stmt->first([](const sql::Row& r) { return r.i64(0); });
    if (!v) return std::unexpected(std::move(v).error());
    bound = v->value_or(0);
  }

  ExportCounts counts;
  Cursor cursor;
  auto page = conn.prepare(
      "SELECT rowid, timestamp, COALESCE(history_order, 9223372036854775807), sender, sender_name, from_me, content, "
      "edited FROM messages WHERE chat = ?1 AND rowid <= ?2 AND (timestamp, COALESCE(history_order, "
      "9223372036854775807), rowid) > (?3, ?4, ?5) ORDER BY timestamp, COALESCE(history_order, 9223372036854775807), "
      "rowid LIMIT ?6");
  if (!page) return std::unexpected(std::move(page).error());
  for (;;) {
    if (cancel.load()) return std::unexpected(cancelled());
    TRY(exportable_chat(conn, chat, false));
    page->reset();
    page->bind_text(chat).bind_i64(bound).bind_i64(cursor.timestamp).bind_i64(cursor.order).bind_i64(cursor.rowid);
    page->bind_i64(kPage);
    std::int64_t rows = 0;
    for (;;) {
      auto more = page->step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      if (cancel.load()) return std::unexpected(cancelled());
      const sql::Row r = page->row();
      auto rowid = r.i64(0);
      auto timestamp = r.i64(1);
      auto order = r.i64(2);
      auto sender = archive_internal::strict_text(r, 3);
      auto sender_name = archive_internal::strict_opt_text(r, 4);
      auto from_me = r.boolean(5);
      auto content_text = archive_internal::strict_text(r, 6);
      auto edited = r.boolean(7);
      if (!rowid || !timestamp || !order || !sender || !sender_name || !from_me || !content_text || !edited) {
        return std::unexpected(archived_message_unreadable());
      }
      auto content = content::parse_content_json(*content_text);
      if (!content) return std::unexpected(archived_message_unreadable());
      auto when = export_time(*timestamp);
      if (!when) return std::unexpected(base::make_error("timestamp out of range"));
      TRY(text.write(*when + " - " + sender_label(*from_me, *sender, *sender_name) + ": " + message_text(*content) +
                     (*edited ? " [edited]" : "") + "\n"));
      ++counts.messages;
      for (const auto& attachment : attachments_of(*content)) {
        if (!zip) {
          TRY(text.write("  " + attachment.name + " (attachment omitted)\n"));
          continue;
        }
        TRY_ASSIGN(entry,
                   zip->add_file(attachment.path, sanitized_entry_name(attachment.name), counts.files + 1, cancel));
        if (!entry) {
          TRY(text.write("  " + attachment.name + " (attachment unavailable)\n"));
          ++counts.missing;
          continue;
        }
        ++counts.files;
        TRY(text.write("  " + *entry + " (file attached)\n"));
      }
      cursor = Cursor{*timestamp, *order, *rowid};
      ++rows;
    }
    if (rows == 0) break;
    if (progress) progress(counts);
  }

  archive_internal::TempFile result = std::move(text);
  if (zip) {
    TRY(zip->add_text(result, "_chat.txt", cancel));
    if (cancel.load()) return std::unexpected(cancelled());
    TRY_ASSIGN(finished, zip->finish());
    result = std::move(finished);
  }
  if (cancel.load()) return std::unexpected(cancelled());
  TRY(result.flush());
  if (cancel.load()) return std::unexpected(cancelled());
  TRY(result.rename_onto(destination));
  return counts;
}

}  // namespace velmora::archive
