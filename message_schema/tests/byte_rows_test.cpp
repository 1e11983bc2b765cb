// The byte examples of the schema, one row each: the named type decodes the input and writes the expected bytes
// back, or refuses the input with the expected error.
#include <gtest/gtest.h>

#include "schema_types.h"
#include "test_bytes.h"

namespace message_schema {
namespace {

using test::find_type;
using test::hex;
using test::Owned;
using test::unhex;

// `out` is the expected re-encoding in hex, "=" for the input itself, or "!" and the error text for a decode
// that must fail ("!wire type mismatch on field 7: expected 2, got 0"). Hex may repeat a byte: "61*200".
struct ByteRow {
  const char* type;
  const char* in;
  const char* out;
};

std::vector<std::uint8_t> expand_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    std::string_view token = text.substr(i, j - i);
    std::size_t repeat = 1;
    if (const auto star = token.find('*'); star != std::string_view::npos) {
      repeat = std::stoul(std::string(token.substr(star + 1)));
      token = token.substr(0, star);
    }
    const auto bytes = unhex(token);
    for (std::size_t k = 0; k < repeat; ++k) out.insert(out.end(), bytes.begin(), bytes.end());
    i = j;
  }
  return out;
}

void check_rows(std::span<const ByteRow> rows) {
  for (const ByteRow& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " <- " + row.in);
    const MessageInfo* info = find_type(row.type);
    ASSERT_NE(info, nullptr) << "no type " << row.type;
    const auto in = expand_hex(row.in);
    Owned value(*info);
    auto decoded = engine::merge_top(*info, value.p, in);
    const std::string_view out = row.out;
    if (!out.empty() && out[0] == '!') {
      ASSERT_FALSE(decoded.has_value()) << "decoded to " << hex(engine::encode_to_vec(*info, value.p));
      EXPECT_EQ(decoded.error().message(), out.substr(1));
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const auto expected = out == "=" ? in : expand_hex(out);
    const Output again = engine::encode_to_vec(*info, value.p);
    EXPECT_EQ(hex(again), hex(expected));
    EXPECT_EQ(engine::checked_encoded_len(*info, value.p), again.size());
  }
}

#define WTM(field, expected, got) "!wire type mismatch on field " #field ": expected " #expected ", got " #got

// Presence, value forms and decode rules of the content records: text, media, contact, location, product and
// interactive messages, wrappers, bot metadata, control messages and their small shared records.
const ByteRow kContentRecordRows[] = {
    // Presence and value forms.
    {"FlagPair", "08 00", "="},
    {"FlagPair", "", ""},
    {"WrappedString", "0A 00", "="},
    {"ContextInfoField81", "0A 00", "="},
    {"PdoResultField3Sub8", "30 FF FF FF FF FF FF FF FF FF 01", "="},
    {"ContextInfo", "A0 01 FF FF FF FF 0F", "="},
    {"TextMessage", "82 01 00", "="},
    {"FlagPair", "F8 7F 01", ""},
    {"ControlMessageField24", "18 FF FF FF FF FF FF FF FF FF 01", "="},
    {"ControlMessageField24", "18 FF FF FF FF FF FF FF FF FF 02", "!varint exceeded maximum length of 10 bytes"},
    {"ControlMessageField24", "18 FF FF FF FF FF FF FF FF FF FF 01", "!varint exceeded maximum length of 10 bytes"},
    {"ControlMessageField24", "18 FF FF", "!unexpected end of buffer"},
    {"Message", "1A 80 80 80 80 08",
     "!message length exceeds the size limit (2 GiB protobuf maximum; configured limit 2147483647 bytes)"},
    {"WrappedString", "0A 02 C3 28", "!invalid UTF-8 in string field"},
    {"BytesRecord", "0A 02 C3 28", "="},
    {"MessageContextInfoField1", "1A 03 01 02 03 18 04", "1A 04 01 02 03 04"},
    {"ClientPayload", "70 01 70 FF FF FF FF FF FF FF FF FF 01", "="},
    {"ClientPayload", "72 02 01 02", "70 01 70 02"},
    // The record of control message field 24 and of message context info fields 13, 14 and 21.
    {"ControlMessageField24", "10 03", "="},
    {"MessageContextInfo", "6A 02 10 03", "="},
    {"ControlMessageField24", "08 01 10 00 18 AC 02 20 00", "="},
    {"ControlMessageField24", "10 04", ""},
    {"ControlMessageField24", "10 02 10 07", "10 02"},
    {"ControlMessageField24", "08 05", "08 01"},
    {"ControlMessageField24", "12 00", WTM(2, 0, 2)},
    // Document message.
    {"DocumentMessage", "", ""},
    {"Message", "3A 00", "="},
    {"DocumentMessage", "28 00", "="},
    {"DocumentMessage", "30 FF FF FF FF 0F", "="},
    {"DocumentMessage", "60 00", "="},
    {"DocumentMessage", "A2 01 03 61 62 63", "="},
    {"DocumentMessage", "B0 01 01", ""},
    {"DocumentMessage", "38 05", WTM(7, 2, 0)},
    // Four-string record, string pair, flag pair.
    {"InteractiveMessage", "42 00", "="},
    {"FourStringRecord", "22 00", "="},
    {"FourStringRecord", "08 01", WTM(1, 2, 0)},
    {"MessageField121", "12 00", "="},
    {"PollCreationMessage", "1A 05 0A 03 61 62 63", "="},
    {"StringPair", "10 01", WTM(2, 2, 0)},
    {"FlagPair", "08 00 10 01", "="},
    {"FlagPair", "08 80 01", "08 01"},
    {"FlagPair", "0A 00", WTM(1, 0, 2)},
    // AI response sections.
    {"AiResponseMessage", "12 00", "="},
    {"AiTableRow", "0A 01 61 0A 01 62 0A 00", "="},
    {"AiResponseSectionField8Entry", "19 00 00 00 00 00 00 F0 3F", "="},
    {"AiResponseSectionField8Entry", "18 01", WTM(3, 1, 0)},
    {"AiResponseSectionField10", "0A 00", "="},
    // Contact card.
    {"Message", "22 00", "="},
    {"ContactCard", "90 01 00", "="},
    {"ContactCard", "0A 00", "="},
    {"ContactCard", "82 01 C8 01 61*200", "="},
    {"ContactCard", "28 05", ""},
    {"ContactCard", "80 01 05", WTM(16, 2, 0)},
    // Single-bytes and triplet records.
    {"AiResponseMessage", "1A 00", "="},
    {"BytesRecord", "0A 00", "="},
    {"BytesRecord", "0A 02 FF FE", "="},
    {"BytesRecord", "08 01", WTM(1, 2, 0)},
    {"BytesRecord", "10 01", ""},
    {"PdoResultField6", "0A 00", "="},
    {"TripletRecord", "22 00", "="},
    {"TripletRecord", "22 0B 08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"TripletRecord", "1A 02 C3 28", "="},
    {"TripletRecord", "0A 02 C3 28", "!invalid UTF-8 in string field"},
    {"TripletRecord", "2A 00", ""},
    // PDO response and results.
    {"PdoResult", "08 02", "="},
    {"ControlMessage", "8A 01 07 12 01 72 1A 02 08 02", "="},
    {"PdoResult", "22 00", "="},
    {"PdoResult", "32 02 10 08", "32 00"},
    {"PdoResult", "20 00", WTM(4, 2, 0)},
    {"PdoResult", "70 01", ""},
    {"PdoResultField10", "20 00", ""},
    {"PdoResultField10", "20 07", ""},
    {"PdoResultField10", "20 06", "="},
    {"PdoResultField10", "08 0A", ""},
    {"PdoResultField10", "10 FF FF FF FF 0F", "="},
    {"PdoResultField12", "1A 02 10 03 1A 00", "="},
    {"PdoResultField13", "0A 01 61 0A 00", "="},
    {"PdoResultField3", "28 01", ""},
    // Image message.
    {"ImageMessage", "", ""},
    {"ImageMessage", "C8 01 00", "="},
    {"ImageMessage", "B0 01 01 B0 01 AC 02", "="},
    {"ImageMessage", "B2 01 03 01 AC 02", "B0 01 01 B0 01 AC 02"},
    {"ImageMessage", "F8 01 03", "="},
    {"ImageMessage", "F8 01 04", ""},
    {"ImageMessage", "28 80 80 80 80 10", "="},
    {"ImageMessage", "30 FF FF FF FF 0F", "="},
    {"ImageMessage", "68 01 0A 00 EA 01 00", "0A 00 EA 01 00"},
    {"ImageMessage", "1A 02 C3 28", "!invalid UTF-8 in string field"},
    {"ImageMessage", "22 02 C3 28", "="},
    // Text message.
    {"TextMessage", "0A 02 68 69", "="},
    {"TextMessage", "A2 02 08 0A 00 12 00 1A 00 22 00", "="},
    {"TextMessage", "A2 02 02 12 00", "A2 02 08 0A 00 12 00 1A 00 22 00"},
    {"TextMessage", "48 04", ""},
    {"TextMessage", "48 06", "="},
    {"TextMessage", "50 02 50 03 50 08 D0 01 04 E8 01 04", ""},
    {"TextMessageField34", "28 06", ""},
    {"TextMessage", "38 00", WTM(7, 5, 0)},
    {"TextMessage", "3D 01 02 03", "!unexpected end of buffer"},
    {"TextMessage", "18 01 20 01 58 01 78 01 C0 02 01", ""},
    // Message field 14 type.
    {"MessageField14", "32 03 0A 01 78", "="},
    {"MessageField14Sub6", "1A 00", "="},
    {"MessageField14Sub6Sub3Sub1", "08 00", ""},
    {"MessageField14Sub6Sub3Sub1", "08 08", ""},
    {"MessageField14Sub6", "12 00 1A 00", "1A 00"},
    // Message wrapper.
    {"Message", "AA 02 06 0A 04 0A 02 68 69", "="},
    {"Message", "AA 02 00", "="},
    {"Message", "AA 02 08 0A 02 0A 00 0A 02 12 00", "AA 02 06 0A 04 0A 00 12 00"},
    // Bot metadata.
    {"MessageContextInfo", "3A 00", "="},
    {"BotMetadata", "E0 02 02", "E0 02 01"},
    {"BotMetadata", "BA 3E 03 61 62 63", "="},
    {"BotMetadataField3", "30 80 80 80 80 10", "30 00"},
    {"BotMetadataField13", "0A 03 01 5A 02", "08 01 08 02"},
    {"BotMetadataField13", "08 03 08 59", "="},
    {"BotMetadataField18", "18 FF FF FF FF FF FF FF FF FF 01", "="},
    {"BotMetadataField24", "08 07", "08 01"},
    {"BotMetadataField30", "90 01 05", "="},
    {"BotMetadataField28Sub2", "12 00", "="},
    {"BotMetadataField36", "11 01 00 00 00 00 00 00 00", "="},
    {"BotMetadataField34", "08 01", "="},
    {"BotMetadataField37", "12 01 61 12 01 62", "="},
    {"BotMetadataField35", "0A 00", "="},
    // PDO request.
    {"PdoRequest", "08 08 3A 05 0A 01 78 10 01", "="},
    {"ControlMessage", "82 01 09 08 08 3A 05 0A 01 78 10 01", "="},
    {"PdoHistorySyncOnDemandRequest", "20 FF FF FF FF FF FF FF FF FF 01", "="},
    {"PdoRequestField13", "08 FF FF FF FF 0F", "="},
    {"PdoRequestField9", "08 00", ""},
    {"PdoRequestField9", "08 03", ""},
    {"PdoRequestField9", "08 02", "="},
    {"PdoRequest", "2A 00", "="},
    // History sync configuration.
    {"HistorySyncConfig", "BA 01 01 61 BA 01 00 BA 01 01 62", "="},
    {"HistorySyncConfig", "D8 01 01", ""},
    {"HistorySyncConfig", "E0 01 01", "="},
    {"HistorySyncConfig", "08 FF FF FF FF FF FF FF FF FF 01", "08 FF FF FF FF 0F"},
    // Control message.
    {"ControlMessage", "10 0E", "="},
    {"ControlMessage", "10 00", "="},
    {"ControlMessage", "10 2C", "="},
    {"ControlMessage", "10 01", ""},
    {"ControlMessage", "10 0F", ""},
    {"ControlMessage", "10 2D", ""},
    {"ControlMessage", "10 FF FF FF FF FF FF FF FF FF 01", ""},
    {"ControlMessage", "10 83 80 80 80 10", "10 03"},
    {"ControlMessage", "10 03 10 01", "10 03"},
    {"ControlMessage", "92 02 00 18 05 1A 00", ""},
    {"ControlMessage", "12 00", WTM(2, 0, 2)},
    {"ControlMessage", "20 01 22 00", WTM(4, 0, 2)},
    {"ControlMessage", "4A 02 08 05", "4A 02 08 01"},
    {"ControlMessage", "4A 00", "="},
    {"ControlMessage", "0A 00 10 0E 72 00 78 01", "="},
    // Control message nested types.
    {"ControlMessageField18", "10 0E", "="},
    {"ControlMessageField18", "10 0F", ""},
    {"ControlMessageField18", "30 01", "="},
    {"ControlMessageField18", "30 02", ""},
    {"ControlMessageField22", "08 03", "="},
    {"ControlMessageField22", "08 04", ""},
    {"ControlMessageField36Sub1", "10 02", "="},
    {"ControlMessageField36Sub1", "10 03", ""},
    {"ControlMessageField33Sub1Sub2", "20 07", "="},
    {"ControlMessageField33Sub1Sub2", "20 FF FF FF FF 0F", "20 FF FF FF FF FF FF FF FF FF 01"},
    {"ControlMessageField30", "62 00 72 00", "72 00"},
    {"ControlMessageField30", "62 00 62 00", "62 00"},
    {"ControlMessageField30", "20 01", ""},
    {"ControlMessageField18Sub7Sub9", "3A 02 08 01", "3A 00"},
    {"ControlMessageField33", "0A 00 0A 00", "="},
    {"ControlMessageField20", "08 01 10 00", "="},
    {"ControlMessageField20", "08 02", ""},
    // Location, interactive and product messages, and the small records.
    {"LocationMessage", "09 00*8 11 00*8", "="},
    {"LocationMessage", "30 00", "="},
    {"LocationMessage", "38 FF FF FF FF 0F", "="},
    {"InteractiveMessage", "0A 04 42 00 28 01", "="},
    {"InteractiveMessage", "3A 0E 0A 05 12 03 0A 01 61 0A 05 12 03 0A 01 62", "="},
    {"ProductMessage", "0A 00", "="},
    {"ProductMessageField1", "48 AC 02", "="},
    {"StringListRecord", "22 00 22 00", "="},
    {"StringListRecord", "30 00", "="},
    {"TripleWrapperRecord", "12 02 08 01", "="},
    {"TripleWrapperRecord", "0A 00", "="},
    {"TripleWrapperRecord", "12 02 08 02", "12 00"},
    {"BytesStringPair", "0A 00 12 00", "="},
    {"ChatActionRange", "08 96 01", "="},
    {"ChatActionRange", "1A 02 10 01", "="},
};

TEST(SchemaByteRows, ContentRecords) { check_rows(kContentRecordRows); }

// The message tree as its encoder writes it: the message's own fields, its sub-messages, context info, control
// message, the login payload and the app-state values that the same codecs write.
const ByteRow kMessageTreeRows[] = {
    // Message format, field merge.
    {"Message", "0A 00", "="},
    {"Message", "32 00 82 01 00 EA 08 00", "="},
    {"ContextInfo", "A0 01 00", "="},
    {"LocationMessage", "09 00 00 00 00 00 00 F0 3F 45 00 00 80 3F", "="},
    {"Message", "32 80 01 0A 7E 61*126", "="},
    {"WrappedString", "0A AC 02 61*300", "="},
    {"Message", "0A 01 61 0A 01 62", "0A 01 62"},
    {"Message", "32 02 0A 00 32 02 12 00", "32 04 0A 00 12 00"},
    {"Message", "30 00", WTM(6, 2, 0)},
    {"Message", "8A 01 00 F0 08 01", ""},
    {"Message", "62 00", "="},
    {"Message", "0A 01 FF", "!invalid UTF-8 in string field"},
    // Text message as the message tree writes it.
    {"TextMessage", "3D 01 00 00 00", "="},
    {"TextMessage", "48 0A", "="},
    {"TextMessage", "48 03", ""},
    {"TextMessage", "90 01 00", "="},
    {"TextMessage", "90 01 05", "90 01 01"},
    {"TextMessage", "B8 01 80 80 80 80 10", "="},
    {"TextMessageField34", "12 00", "="},
    // Small sub-messages of the message.
    {"StringPair", "0A 01 61", "="},
    {"Message", "82 08 03 0A 01 61", "="},
    {"ContactsArrayMessage", "12 00 12 00", "="},
    {"MessageField10", "20 AC 02", "="},
    {"MessageField10", "52 00", "="},
    {"MessageField16", "12 00", "="},
    {"LiveLocationContent", "09 00*8", "="},
    {"LiveLocationContent", "25 00 00 20 C0", "="},
    {"MessageField22", "28 01", "="},
    {"Message", "BA 01 02 0A 00 C2 01 02 0A 00", "="},
    {"GroupInviteMessage", "40 00", "="},
    {"MessageField29", "20 00 28 01", "="},
    {"MessageField31", "0A 00 12 00 1A 00", "="},
    {"ListMessage", "2A 00 2A 00", "="},
    {"ListMessage", "2A 02 12 00", "="},
    {"ListMessage", "32 04 0A 00 1A 00", "="},
    {"ListMessage", "20 02", "="},
    {"ListMessage", "20 03", ""},
    {"OrderMessage", "20 03 28 01", "="},
    {"OrderMessage", "20 00 28 00", ""},
    {"OrderMessage", "18 FF FF FF FF FF FF FF FF FF 01", "="},
    {"ButtonsMessage", "0A 00 50 06", "="},
    {"ButtonsMessage", "22 00", "="},
    {"ButtonsMessage", "4A 04 22 02 12 00", "="},
    {"MessageField47", "0A 00 0A 00", "="},
    {"MessageField44", "18 00 28 01", "="},
    {"NativeFlowResponseMessage", "12 0B 18 FE FF FF FF FF FF FF FF FF 01", "="},
    {"PollUpdateMessage", "20 00", "="},
    {"Message", "FA 03 00", "="},
    {"Message", "CA 06 02 12 00", "="},
    {"Message", "EA 04 02 0A 00", "="},
    {"MessageField80", "08 01", ""},
    {"MessageField80", "08 00", "="},
    {"CallMessage", "08 00", "="},
    {"CallMessage", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"CallLogMessage", "2A 00 2A 00 2A 00", "="},
    {"AiResponseMessage", "1A 02 0A 00 2A 00", "="},
    {"MessageField102", "1A 00", "="},
    {"Message", "F2 04 02 28 00", "="},
    {"GroupHistoryMessage", "3A 00 42 00", "="},
    {"EventMessage", "10 00 48 00 50 00 58 00", "="},
    {"EventMessage", "10 05", "10 01"},
    {"StickerPackMessage", "90 01 FF FF FF FF 0F", "="},
    {"StickerPackMessage", "22 00", "="},
    {"StickerPackSticker", "1A 00 1A 00", "="},
    {"Message", "D2 07 02 38 00", "="},
    {"Message", "9A 05 03 8A 01 00", "="},
    {"MessageField125", "2A 00 2A 00 8A 01 00", "="},
    {"MessageField129", "20 FF FF FF FF FF FF FF FF FF 01", "="},
    {"MessageField129", "32 00", "="},
    {"MessageField129Field6Field1Field4", "08 00 10 00 18 00 20 00", "="},
    // Context info.
    {"ContextInfo", "", ""},
    {"ContextInfo", "C8 01 AC 02", "="},
    {"ContextInfo", "C8 01 00", "="},
    {"ContextInfo", "0A 00", "="},
    {"ContextInfo", "BD 05 01 00 00 00", "="},
    {"ContextInfo", "92 05 03 01 AC 02", "="},
    {"ContextInfo", "90 05 01 90 05 AC 02", "92 05 03 01 AC 02"},
    {"ContextInfo", "7A 00 7A 00", "="},
    {"ContextInfo", "1A 00", "="},
    {"ContextInfoField28", "CA 02 01 61", "="},
    {"ContextInfoField28", "E8 01 FF FF FF FF FF FF FF FF FF 01", "="},
    {"ContextInfoField28", "50 00", "="},
    {"ContextInfo", "8A 04 02 32 00", "="},
    {"ContextInfoField47Field3", "25 00 00 80 3F", "="},
    {"ContextInfoField78", "2A 00", "="},
    {"ContextInfoField78Field5Field1", "22 00 22 00", "="},
    {"ContextInfoField81", "12 02 08 00", "="},
    {"ContextInfoField72", "08 3C 10 01", "="},
    {"ContextInfoField72", "08 2B", ""},
    {"ContextInfoField23", "82 01 02 FF FE", "="},
    {"ContextInfoField23", "8A 01 02 FF FE", "!invalid UTF-8 in string field"},
    {"ContextInfoField49", "18 01", "="},
    // Control message.
    {"ControlMessage", "E8 01 AC 02", "="},
    {"ControlMessage", "B2 02 01 61 B2 02 00", "="},
    {"ControlMessage", "AA 02 02 08 05", "="},
    {"ControlMessage", "10 00", "="},
    {"ControlMessageField33Sub1Sub2", "20 FF FF FF FF FF FF FF FF FF 01", "="},
    {"HistorySyncNotification", "30 09", "="},
    {"ControlMessage", "32 02 30 09", "="},
    {"HistorySyncNotification", "5A 00", "="},
    {"HistorySyncNotification", "7A 02 08 00", "="},
    {"HistorySyncNotification", "7A 00", "="},
    {"HistorySyncNotification", "38 FF FF FF FF 0F", "="},
    {"AppStateSyncKeyFingerprint", "08 01 1A 03 00 AC 02", "="},
    {"AppStateSyncKeyFingerprint", "18 05 1A 02 06 07", "1A 03 05 06 07"},
    {"AppStateSyncKeyFingerprint", "08 00", "="},
    {"AppStateSyncKeyFingerprint", "1A 05 FF FF FF FF 0F", "="},
    {"AppStateSyncKeyShare", "0A 02 12 00", "="},
    {"AppStateSyncKeyRequest", "0A 04 0A 02 01 02", "="},
    {"ControlMessageField18Sub7Sub9", "3A 00", "="},
    {"ControlMessageField18Sub7Sub9Sub6", "08 00 12 01 61", "="},
    {"ControlMessageField30Sub11", "0D 01 00 00 00 0A 01 61", "="},
    {"ControlMessageField30Sub11", "0A 01 61 0D 01 00 00 00", "0D 01 00 00 00 0A 01 61"},
    {"ControlMessageField30Sub11", "0D 02 00 00 00 0A 00", "="},
    {"ControlMessageField30Sub11", "08 05", WTM(1, 5, 0)},
    {"ControlMessageField30Sub11", "25 01 00 00 00 18 01", "18 01 25 01 00 00 00"},
    {"ControlMessageField30Sub12", "15 00 00 80 3F", "="},
    {"ControlMessageField31Sub2Sub1", "08 01", "="},
    {"ControlMessageField31Sub2Sub1", "08 01 08 02", "08 01"},
    {"ControlMessageField31Sub2Sub1", "08 01 12 00", "12 00"},
    {"ControlMessage", "CA 02 04 0A 00 0A 00", "="},
    // App-state values written by this part of the tree.
    {"SyncActionValueField54", "08 03", ""},
    {"SyncActionValueField54", "08 02 08 07", "08 02"},
    {"SyncActionValueField54", "0A 00", WTM(1, 0, 2)},
    {"SyncActionValueField54", "1A 00", "="},
    {"SyncActionValueField54Field3", "28 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncActionValueField54Field4", "08 02", "08 01"},
    {"SyncActionValueField54Field10", "0A 04 00 01 02 01", "08 00 08 01 08 01"},
    {"StickerAction", "", ""},
    {"SyncActionValue", "8A 02 00", "="},
    {"StickerAction", "28 FF FF FF FF 0F", "="},
    {"StickerAction", "40 00", "="},
    {"StickerAction", "48 00", "="},
    {"StickerAction", "22 0A 69 6D 61 67 65 2F 77 65 62 70", "="},
    {"SyncActionValueField72", "12 00 12 00", "="},
    {"StatusPrivacyAction", "08 02", "="},
    {"StatusPrivacyAction", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"StatusPrivacyAction", "08 07", "="},
    {"StatusPrivacyAction", "30 01 30 03", "="},
    {"StatusPrivacyAction", "32 02 01 03", "30 01 30 03"},
    {"StatusPrivacyAction", "12 00", "="},
    {"StatusPrivacyAction", "2A 00", "="},
    {"StatusPrivacyAction", "18 01", "="},
    // Login payload, device properties and history-sync configuration.
    {"ClientPayload", "32 02 20 00 60 01 68 01", "="},
    {"UserAgent", "50 00", "="},
    {"ClientPayload", "4D 01 00 00 00 DD 02 01 02 03 04", "="},
    {"HistorySyncConfig", "20 01 30 01 38 01 40 01 48 01 50 01 58 01 60 01 70 01 78 01 A8 01 01 B0 01 01", "="},
    {"CompanionProps",
     "0A 04 4C 69 6E 78 12 06 08 00 10 01 18 00 18 00 20 00 2A 1A 20 01 30 01 38 01 40 01 48 01 50 01 58 01 60 01 "
     "70 01 78 01 A8 01 01 B0 01 01",
     "="},
    {"HistorySyncConfig", "08 00 20 00", "="},
    {"HistorySyncConfig", "E0 01 01", "="},
    // Message field 25, video, sticker, audio, poll and reaction records.
    {"MessageField25Field2", "12 00", "="},
    {"UrlButton", "20 00", ""},
    {"UrlButton", "20 02", "="},
    {"MessageField25Field1", "42 02 20 00", "="},
    {"VideoMessage", "", ""},
    {"Message", "4A 00", "="},
    {"VideoMessage", "0A 00 28 00 40 00", "="},
    {"VideoMessage", "28 FF FF FF FF 0F", "="},
    {"VideoMessage", "98 01 03", "="},
    {"VideoMessage", "98 01 03 98 01 04", "98 01 03"},
    {"VideoMessage", "62 00 62 00", "="},
    {"MessageField9Field27", "42 01 61 42 00", "="},
    {"ImageMessageField10", "3A 00 20 01", "="},
    {"ImageMessageField10", "12 00 20 01", "="},
    {"ImageMessageField10", "20 01 3A 00", "3A 00 20 01"},
    {"ImageMessageField10", "30 00", "="},
    {"ImageMessageField10", "2A 00", "="},
    {"MessageField3Field10Field1", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"MessageField3Field10Field1", "19 00 00 00 00 00 00 F0 3F", "="},
    {"ContextInfoField43", "10 FE FF FF FF FF FF FF FF FF 01 20 03", "="},
    {"FifteenFieldRecord", "50 00", "="},
    {"AudioMessage", "A5 01 01 00 00 00", "="},
    {"AudioMessage", "50 01 8A 01 00", "="},
    {"StickerMessage", "C0 01 FF FF FF FF FF FF FF FF FF 01", "="},
    {"StickerMessage", "C0 01 AC 02", "="},
    {"StickerMessage", "30 FF FF FF FF 0F", "="},
    {"StickerMessage", "D2 01 00", "="},
    {"PollCreationMessage", "30 02 38 01", "="},
    {"PollCreationMessage", "30 03 38 02", ""},
    {"PollCreationMessage", "1A 00 1A 03 0A 01 61", "="},
    {"MessageField88", "12 02 10 01", "="},
    {"ReactionMessage", "12 02 68 69 20 AC 02", "="},
    {"MessageField2", "12 00", "="},
};

TEST(SchemaByteRows, MessageTree) { check_rows(kMessageTreeRows); }

// Message keys, context records, stored messages, history sync and the app-state records, as their decoders
// read them.
const ByteRow kRecordDecodingRows[] = {
    // Message key and the shared decoding rules.
    {"MessageKey", "", ""},
    {"MessageKey", "10 00", "="},
    {"MessageKey", "1A 00", "="},
    {"MessageKey", "10 05", "10 01"},
    {"MessageKey", "12 00", WTM(2, 0, 2)},
    {"MessageKey", "0A 01 61 0A 01 62", "0A 01 62"},
    {"MessageKey", "48 01 0A 01 61", "0A 01 61"},
    {"MessageKey", "00", "!invalid field number"},
    {"MessageKey", "0F", "!invalid wire type: 7"},
    {"MessageKey", "0E", "!invalid wire type: 6"},
    {"MessageKey", "4C", "!invalid wire type: 4"},
    {"MessageKey", "80 80 80 80 10", "!invalid field number"},
    {"ControlMessage", "0A 03 0A 04 61", "!unexpected end of buffer"},
    {"SyncdVersion", "08 FF FF FF FF FF FF FF FF FF 02", "!varint exceeded maximum length of 10 bytes"},
    {"SyncdVersion", "08 FF FF FF FF FF FF FF FF FF 80", "!varint exceeded maximum length of 10 bytes"},
    {"SyncdVersion", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncdVersion", "08 FF FF", "!unexpected end of buffer"},
    {"MessageKey", "0A 02 C3 28", "!invalid UTF-8 in string field"},
    // Context info decoding and message context info encoding.
    {"ContextInfo", "92 05 03 01 02 03 90 05 04 90 05 05", "92 05 05 01 02 03 04 05"},
    {"MessageContextInfo", "B0 01 01", "="},
    {"MessageContextInfoField1", "", ""},
    {"MessageContextInfoField1", "1A 03 01 AC 02", "="},
    {"MessageContextInfo", "10 FF FF FF FF FF FF FF FF FF 01", "="},
    {"MessageContextInfo", "28 FF FF FF FF 0F", "="},
    {"MessageContextInfo", "48 00", ""},
    {"MessageContextInfoField10", "12 03 1A 01 41", "="},
    {"InteractiveMessageField16", "0A 00 0A 02 0A 00", "="},
    // App-state patch records.
    {"SyncdMutation", "12 00", "="},
    {"SyncdMutation", "08 07", "="},
    {"SyncdMutation", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncdRecord", "0A 03 0A 01 41 0A 03 0A 01 42", "0A 03 0A 01 42"},
    {"SyncdMutation", "12 02 0A 00 12 02 12 00", "12 04 0A 00 12 00"},
    {"SyncdMutation", "0A 00", WTM(1, 0, 2)},
    {"KeyId", "", ""},
    {"SyncdRecord", "1A 00", "="},
    {"SyncdPatch", "0A 02 08 05 12 00 12 00 32 00 40 01", "="},
    {"SyncdSnapshot", "12 00 12 00 1A 01 4D 22 00", "="},
    // Sync action payload and value.
    {"SyncActionPayload", "0A 00 12 00 1A 00 20 00", "="},
    {"SyncActionPayload", "20 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncActionValue", "08 01 12 02 08 01", "="},
    {"SyncActionValue", "2A 00", "="},
    {"SyncActionValue", "82 01 03 0A 01 61", "="},
    {"SyncActionValue", "32 00", ""},
    {"MuteAction", "10 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncActionValue", "F2 01 00", "="},
    {"SyncActionValue", "F2 01 02 08 07", "F2 01 02 08 01"},
    {"SyncActionValue", "D2 03 02 10 02", "="},
    {"SyncActionValue", "D2 03 04 10 03 08 05", "D2 03 00"},
    {"SyncActionValue", "B2 02 02 18 00", "="},
    {"SyncActionValue", "B2 02 02 18 05", "B2 02 00"},
    {"SyncActionValue", "FA 02 04 0A 02 01 02", "FA 02 04 08 01 08 02"},
    {"SyncActionValueField47", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncActionValue", "8A 03 02 0A 00", "8A 03 08 0A 06 0A 00 12 00 1A 00"},
    {"SyncActionValue", "CA 03 00", "CA 03 04 08 00 12 00"},
    {"SyncActionValue", "CA 03 02 08 01", "CA 03 04 08 01 12 00"},
    {"SyncActionValue", "CA 03 02 08 02", "CA 03 04 08 00 12 00"},
    {"SyncActionValueField51Field2Field3Field2", "0A 02 61 62 10 07", "10 07"},
    {"SyncActionValueField43", "0A 02 C3 28", "="},
    {"SyncActionValueField48", "0A 02 C3 28", "!invalid UTF-8 in string field"},
    {"RemoveRecentStickerAction", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncActionValue", "DA 03 02 08 00", "DA 03 00"},
    {"SyncActionValue", "FA 03 00", "FA 03 04 08 00 10 00"},
    {"SyncActionValue", "FA 03 02 08 05", "FA 03 04 08 00 10 00"},
    {"SyncActionValue", "EA 04 00", "EA 04 02 08 01"},
    {"SyncActionValue", "AA 04 02 12 00", "AA 04 04 12 02 0A 00"},
    {"SyncActionValue", "B2 04 05 12 03 0A 01 61", "B2 04 07 12 05 0A 01 61 12 00"},
    {"SyncActionValueField78", "60 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncActionValueField78", "60 FF FF FF FF 0F", "60 FF FF FF FF FF FF FF FF FF 01"},
    {"SyncActionValue", "AA 05 00", "="},
    {"SyncActionValue", "AA 05 02 08 00", "="},
    {"SyncActionValueField81", "48 00 48 06", ""},
    {"SyncActionValueField81", "48 05", "="},
    {"SyncActionValueField81", "50 0A 50 0B", "50 0A"},
    {"SyncActionValueField87", "08 00", "="},
    {"SyncActionValueField87", "08 07", ""},
    {"SyncActionValueField82", "08 FF FF FF FF FF FF FF FF FF 01", "="},
    {"SyncActionValueField100", "0A 02 C3 28", "="},
    {"SyncActionValueField81", "12 02 C3 28", "!invalid UTF-8 in string field"},
    // Decoding of the content records.
    {"ContextInfoField28", "32 02 FF FE", "="},
    {"ContextInfoField28", "0A 02 FF FE", "!invalid UTF-8 in string field"},
    {"ContextInfoField47Field3", "25 00 00 80 3F", "="},
    {"ContextInfoField47Field3", "25 00 00 80", "!unexpected end of buffer"},
};

TEST(SchemaByteRows, RecordDecoding) { check_rows(kRecordDecodingRows); }

}  // namespace
}  // namespace message_schema
