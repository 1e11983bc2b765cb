// Build-time tool: turns the emoji test data of the Unicode emoji data set into a C++ table of every
// fully-qualified emoji and component, with its name, group and subgroup.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void append_utf8(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// A C string literal of arbitrary bytes.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

struct Entry {
  std::string text, name;
  size_t group = 0, subgroup = 0;
  bool component = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: emoji_table_gen emoji-test.txt out.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> groups, subgroups;
  std::vector<Entry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# group: ", 0) == 0) {
      groups.push_back(line.substr(9));
      continue;
    }
    if (line.rfind("# subgroup: ", 0) == 0) {
      subgroups.push_back(line.substr(12));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t semi = line.find(';'), hash = line.find('#');
    if (semi == std::string::npos || hash == std::string::npos || groups.empty() || subgroups.empty()) continue;
    std::string status = line.substr(semi + 1, hash - semi - 1);
    status.erase(0, status.find_first_not_of(' '));
    status.erase(status.find_last_not_of(' ') + 1);
    if (status != "fully-qualified" && status != "component") continue;
    Entry e;
    std::istringstream cps(line.substr(0, semi));
    std::string cp;
    while (cps >> cp) append_utf8(e.text, std::stoul(cp, nullptr, 16));
    // "# 😀 E1.0 grinning face": the name follows the version.
    std::string comment = line.substr(hash + 1);
    size_t ver = comment.find(" E");
    size_t name_at = ver == std::string::npos ? std::string::npos : comment.find(' ', ver + 2);
    e.name = name_at == std::string::npos ? std::string() : comment.substr(name_at + 1);
    e.group = groups.size() - 1;
    e.subgroup = subgroups.size() - 1;
    e.component = status == "component";
    entries.push_back(std::move(e));
  }
  if (entries.empty()) {
    std::cerr << "no emoji in " << argv[1] << "\n";
    return 1;
  }
  std::ofstream out(argv[2]);
  out << "// Generated at build time from the Unicode emoji test data; not edited by hand.\n"
         "#include \"tandrel/emoji/data.h\"\n\nnamespace tandrel::emoji {\nnamespace {\n\n";
  out << "constexpr std::string_view kGroups[] = {\n";
  for (const auto& g : groups) out << "    " << literal(g) << ",\n";
  out << "};\n\nconstexpr std::string_view kSubgroups[] = {\n";
  for (const auto& g : subgroups) out << "    " << literal(g) << ",\n";
  out << "};\n\nconstexpr EmojiEntry kEntries[] = {\n";
  for (const auto& e : entries) {
    out << "    {" << literal(e.text) << ", " << literal(e.name) << ", " << e.group << ", " << e.subgroup << ", "
        << (e.component ? "true" : "false") << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "std::span<const EmojiEntry> emoji_table() { return kEntries; }\n"
         "std::span<const std::string_view> emoji_groups() { return kGroups; }\n"
         "std::span<const std::string_view> emoji_subgroups() { return kSubgroups; }\n\n"
         "}  // namespace tandrel::emoji\n";
  return out ? 0 : 1;
}
