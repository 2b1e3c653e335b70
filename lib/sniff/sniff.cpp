// Content-Type sniffing: three ordered tables tried on the first kSniffLength bytes.
// The HTML signatures (after leading white space, letters in any case, a space or ">"
// right behind), then the fixed byte patterns (each a head, a run of any bytes and a
// tail; only the XML row skips white space) with the file-type-box rule in its place,
// then the text rule. Nothing is allocated; every returned type is a static text.
// Tests: tests/sniff/sniff_test.cpp.
#include "sniff/sniff.hpp"

#include <array>
#include <cstdint>

namespace sniff {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Signatures of an HTML document; letters are upper case here and match either case.
constexpr std::array<std::string_view, 17> kHtmlSignatures = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// How a row of the fixed table is compared.
enum class Rule {
  kFromFirstByte,    // the pattern at the body's first byte
  kAfterWhiteSpace,  // the pattern behind the leading white space
  kFileTypeBox,      // no pattern: the file-type-box test of MatchesMp4
};

// A fixed pattern: `head`, then `gap` bytes of any value, then `tail`.
struct Pattern {
  std::string_view head;
  size_t gap;
  std::string_view tail;
  std::string_view type;
  Rule rule = Rule::kFromFirstByte;
};

// In the order in which the rows are tried. A hex escape is never followed by a hex
// digit, so each stands for one byte ("\x00\x61sm" is 00 61 73 6D).
constexpr std::array<Pattern, 33> kPatterns = {{
    {"<?xml", 0, "", "text/xml; charset=utf-8", Rule::kAfterWhiteSpace},
    {"%PDF-", 0, "", "application/pdf"},
    {"%!PS-Adobe-", 0, "", "application/postscript"},
    {"\xFE\xFF"sv, 2, "", "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, 2, "", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, 1, "", "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, 0, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, 0, "", "image/x-icon"},
    {"BM", 0, "", "image/bmp"},
    {"GIF87a", 0, "", "image/gif"},
    {"GIF89a", 0, "", "image/gif"},
    {"RIFF", 4, "WEBPVP", "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, 0, "", "image/png"},
    {"\xFF\xD8\xFF"sv, 0, "", "image/jpeg"},
    {"FORM", 4, "AIFF", "audio/aiff"},
    {"ID3", 0, "", "audio/mpeg"},
    {"OggS\x00"sv, 0, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, 0, "", "audio/midi"},
    {"RIFF", 4, "AVI ", "video/avi"},
    {"RIFF", 4, "WAVE", "audio/wave"},
    {"", 0, "", "video/mp4", Rule::kFileTypeBox},
    {"\x1A\x45\xDF\xA3"sv, 0, "", "video/webm"},
    {"", 34, "LP", "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, 0, "", "font/ttf"},
    {"OTTO", 0, "", "font/otf"},
    {"ttcf", 0, "", "font/collection"},
    {"wOFF", 0, "", "font/woff"},
    {"wOF2", 0, "", "font/woff2"},
    {"\x1F\x8B\x08"sv, 0, "", "application/x-gzip"},
    {"PK\x03\x04"sv, 0, "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, 0, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, 0, "", "application/x-rar-compressed"},
    {"\x00\x61sm"sv, 0, "", "application/wasm"},
}};

bool IsWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool IsBinaryDataByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `signature` and a tag-terminating byte behind it, both within `data`.
bool MatchesHtml(std::string_view data, std::string_view signature) {
  if (data.size() <= signature.size()) return false;
  for (size_t i = 0; i < signature.size(); ++i) {
    if (ToUpper(data[i]) != signature[i]) return false;
  }
  const char behind = data[signature.size()];
  return behind == ' ' || behind == '>';
}

bool MatchesPattern(std::string_view data, const Pattern& pattern) {
  const size_t tail_at = pattern.head.size() + pattern.gap;
  return data.size() >= tail_at + pattern.tail.size() && data.starts_with(pattern.head) &&
         data.substr(tail_at, pattern.tail.size()) == pattern.tail;
}

// A file type box whose brands name mp4: the box size (big-endian, bytes 0-3) is a
// multiple of 4 within `data`, bytes 4-7 are "ftyp", and "mp4" stands at offset 8 or at
// 16, 20, ... below the box size (offset 12 holds the brand's version).
bool MatchesMp4(std::string_view data) {
  constexpr size_t kMinBoxBytes = 12;
  if (data.size() < kMinBoxBytes) return false;
  uint32_t box_size = 0;
  for (size_t i = 0; i < 4; ++i) box_size = (box_size << 8) | static_cast<unsigned char>(data[i]);
  if (box_size % 4 != 0 || box_size > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t first = 0;
  while (first < data.size() && IsWhiteSpace(data[first])) ++first;
  const std::string_view trimmed = data.substr(first);

  for (std::string_view signature : kHtmlSignatures) {
    if (MatchesHtml(trimmed, signature)) return kHtml;
  }
  for (const Pattern& pattern : kPatterns) {
    const bool matches = pattern.rule == Rule::kFileTypeBox       ? MatchesMp4(data)
                         : pattern.rule == Rule::kAfterWhiteSpace ? MatchesPattern(trimmed, pattern)
                                                                  : MatchesPattern(data, pattern);
    if (matches) return pattern.type;
  }
  for (char c : trimmed) {
    if (IsBinaryDataByte(c)) return kBinary;
  }
  return kText;
}

}  // namespace sniff
