// UTF-8 helpers in the text engine's terms: characters are Unicode scalar values, and an invalid byte counts
// as one character (shown as U+FFFD), exactly as layout counts glyphs. Grapheme and word boundaries follow
// ICU (extended grapheme clusters, word breaks), in character indices.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::gui::text {

// Decodes the character at `pos` and moves `pos` past it; invalid bytes give U+FFFD and advance by one.
char32_t decode_utf8(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);

size_t char_count(std::string_view s);
// Byte offset of a character index, clamped to the end of the text.
size_t byte_index_from_char_index(std::string_view s, size_t char_index);
size_t char_index_from_byte_index(std::string_view s, size_t byte_index);
// The characters [char_start, char_end).
std::string_view char_range(std::string_view s, size_t char_start, size_t char_end);
void insert_at_char(std::string& s, size_t char_index, std::string_view insert);
void erase_char_range(std::string& s, size_t char_start, size_t char_end);

// Grapheme boundaries around a character index; at the ends they return the ends.
size_t next_grapheme_boundary(std::string_view s, size_t char_index);
size_t prev_grapheme_boundary(std::string_view s, size_t char_index);
// Start of the next word after the index / of the word before it (Ctrl+arrows).
size_t next_word_boundary(std::string_view s, size_t char_index);
size_t prev_word_boundary(std::string_view s, size_t char_index);
// The word (or run of spaces or punctuation) containing the character at the index (double-click).
std::pair<size_t, size_t> word_range_at(std::string_view s, size_t char_index);
// The line (between "\n"s) containing the index (triple-click).
std::pair<size_t, size_t> line_range_at(std::string_view s, size_t char_index);

}  // namespace platform::gui::text
