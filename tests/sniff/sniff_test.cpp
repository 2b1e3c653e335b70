// Tables of body prefixes and the Content-Type chosen for each, one row per signature
// class, plus the window, white-space, terminator and file-type-box boundaries.
#include "sniff/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
// The result when no signature matches and the examined bytes include a binary control byte;
// without such a byte the result is kText.
constexpr const char* kBinary = "application/octet-stream";

struct Case {
  const char* description;
  // A std::string, since many bodies hold zero bytes. Such a literal needs the s suffix: without
  // it the conversion stops at the first zero and the row tests a shorter body.
  std::string body;
  const char* type;
};

// Builds a file type box of `size` bytes (declared size `declared`) whose byte at
// `brand_at` starts "mp4"; every other byte is "x".
std::string FileTypeBox(size_t declared, size_t size, size_t brand_at) {
  // Size must be at least 8, to hold the length field and "ftyp". The "x" filler can never look
  // like a brand.
  std::string box(size, 'x');
  // The length is stored high byte first: 508 becomes 00 00 01 FC. The sizes used below all leave
  // a zero byte in front, so a box that fails to match reads as kBinary, not kText.
  box[0] = static_cast<char>(declared >> 24);
  box[1] = static_cast<char>(declared >> 16);
  box[2] = static_cast<char>(declared >> 8);
  box[3] = static_cast<char>(declared);
  box.replace(4, 4, "ftyp");
  // Without this check, a brand near the end would lengthen the box, and one past the end would
  // throw. Only three letters of the four-byte slot are set, so the slot reads "mp4x".
  if (brand_at + 3 <= size) box.replace(brand_at, 3, "mp4");
  return box;
}

void ExpectTypes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a failure, and the description tells which row
    // failed. The string_view makes the comparison go by characters, not by pointer.
    EXPECT_EQ(sniff::DetectContentType(c.body), std::string_view(c.type)) << c.description;
  }
}

// A tag counts only with a space or ">" right behind its name. "<!-->" passes because "<!--" is
// the signature and ">" the byte that ends it.
TEST(DetectContentType, HtmlSignatures) {
  ExpectTypes({
      {"doctype in capitals", "<!DOCTYPE HTML>", kHtml},
      {"doctype in lower case", "<!doctype html>\n<title>x</title>", kHtml},
      {"doctype in mixed case", "<!DocType Html>", kHtml},
      {"white space first", " \t\r\n\f<!DOCTYPE html>", kHtml},
      {"html and a space", "<HTML lang=en>", kHtml},
      {"html in lower case and >", "<html>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script>", kHtml},
      {"iframe", "<iframe >", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p and >", "<P>", kHtml},
      {"comment and a space", "<!-- note -->", kHtml},
      {"comment and >", "<!-->", kHtml},
  });
}

// The byte behind the name must lie within the 512 examined bytes. After 507 spaces, "<html" fills
// bytes 508 to 512 and ">" falls outside, so the body is text; with 506 spaces, ">" is byte 512
// and the tag counts. The vertical tab row gives kBinary because that byte is neither skipped nor
// allowed in text.
TEST(DetectContentType, HtmlNeedsTerminatingByte) {
  ExpectTypes({
      {"main: no row", "<main>text</main>", kText},
      {"h2: <H1 only", "<h2>text</h2>", kText},
      {"pre: <P needs space or > behind", "<pre>text</pre>", kText},
      {"br followed by /", "<br/>", kText},
      {"html and tab behind", "<html\t>", kText},
      {"signature at the end of the body", "<html", kText},
      {"signature ends the 512-byte window", std::string(507, ' ') + "<html>", kText},
      {"terminator at the last examined byte", std::string(506, ' ') + "<html>", kHtml},
      {"doctype without the html word", "<!DOCTYPE>", kText},
      {"comment missing a dash", "<!- x>", kText},
      {"vertical tab is not white space", "\v<html>", kBinary},
      {"letter case only for letters", "<!DOCTYPE\xA0HTML>", kText},
  });
}

// Signatures win over the scan for binary bytes: a UTF-8 mark followed by \x01 is still text. The
// four bytes after "RIFF" or "FORM" may hold anything. Some literals are split, or spell a letter
// as \x61, because a hex escape swallows every hex digit behind it: "\x00AIFF" would take the A.
TEST(DetectContentType, FixedPatterns) {
  ExpectTypes({
      {"xml declaration", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n <?xml", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML", kText},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be byte order mark", "\xFE\xFF\x00<"s, "text/plain; charset=utf-16be"},
      {"utf-16le byte order mark", "\xFF\xFE<\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 byte order mark and doctype", "\xEF\xBB\xBF<!DOCTYPE html>", kText},
      {"utf-8 byte order mark, binary behind", "\xEF\xBB\xBF\x01"s, kText},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp: just the letters BM", "BM", "image/bmp"},
      {"gif87a", "GIF87a....", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"aiff", "FORM\x00\x00\x00\x00"s + "AIFF", "audio/aiff"},
      {"mpeg with id3 tag", "ID3\x04", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg needs the zero byte", "OggS ", kText},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\xFF\xFF\xFF\xFF"s + "AVI LIST", "video/avi"},
      {"wave", "RIFF    WAVEfmt ", "audio/wave"},
      {"riff of another kind", "RIFF    ABCD", kText},
      {"webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"embedded open type", std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"otf", "OTTO", "font/otf"},
      {"font collection", "ttcf", "font/collection"},
      {"woff", "wOFF", "font/woff"},
      {"woff2", "wOF2", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00\x61sm\x01"s, "application/wasm"},
      {"fixed rows do not skip white space", " %PDF-", kText},
      {"html rows come first", "<!-- x -->\x01"s, kHtml},
  });
}

// A partial signature earns nothing, so the leftover bytes decide: the cut PNG holds \x1A and
// reads as binary, while "B" is plain text. The UTF-8 mark is complete at three bytes and does
// match.
TEST(DetectContentType, PatternLongerThanData) {
  ExpectTypes({
      {"png cut short", "\x89PNG\r\n\x1A", kBinary},
      {"webp cut short", "RIFF\x01\x02\x03\x04WEBPV"s, kBinary},
      {"eot one byte short", std::string(34, '\0') + "L", kBinary},
      {"utf-16be one byte short", "\xFE\xFF\x00"s, kBinary},
      {"utf-8 bom alone", "\xEF\xBB\xBF", kText},
      {"B alone", "B", kText},
      {"pdf window cut short", std::string(510, ' ') + "%PDF-", kText},
  });
}

// Brands are looked for at offset 8 and then every 4 bytes below the declared size, skipping 12.
// Declared sizes 0 and 8 therefore leave no slot to look at. The declared size must also fit the
// examined bytes: 508 fits the 512-byte window and its last slot, 504, is found, but 516 does not,
// even though the body has 600 bytes.
TEST(DetectContentType, FileTypeBox) {
  constexpr const char* kMp4 = "video/mp4";
  ExpectTypes({
      {"brand at offset 8", FileTypeBox(24, 24, 8), kMp4},
      {"compatible brand at offset 16", FileTypeBox(24, 24, 16), kMp4},
      {"compatible brand at offset 20", FileTypeBox(24, 24, 20), kMp4},
      {"offset 12 is the version", FileTypeBox(24, 24, 12), kBinary},
      {"brand at the box size is outside", FileTypeBox(24, 28, 24), kBinary},
      {"box size not a multiple of 4", FileTypeBox(22, 24, 8), kBinary},
      {"box larger than the data", FileTypeBox(28, 24, 8), kBinary},
      {"twelve bytes at least", FileTypeBox(12, 12, 8), kMp4},
      {"eleven bytes are too few", FileTypeBox(12, 12, 8).substr(0, 11), kBinary},
      {"box size zero", FileTypeBox(0, 16, 8), kBinary},
      {"box size eight", FileTypeBox(8, 16, 8), kBinary},
      {"box size within the window", FileTypeBox(508, 600, 504), kMp4},
      {"box size past the window", FileTypeBox(516, 600, 508), kBinary},
  });
}

// The control byte rows probe the edges of the binary ranges, with 0x1B as the gap between 0x1A
// and 0x1C. After 511 letters, \x01 is byte 512 and makes the body binary; after 512 letters it is
// never examined. The "e" stands in a literal of its own so that \x9F does not absorb it.
TEST(DetectContentType, TextRuleAndWindow) {
  ExpectTypes({
      {"plain text", "Hello, world.\n", kText},
      {"all white space", " \t\r\n\f", kText},
      {"utf-8 letters",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       kText},
      {"escape byte 0x1B is text", "\x1B[0m", kText},
      {"null byte", "abc\x00"s, kBinary},
      {"control byte 0x01", "a\x01", kBinary},
      {"vertical tab 0x0B", "a\x0B", kBinary},
      {"0x0E", "a\x0E", kBinary},
      {"0x1A", "a\x1A", kBinary},
      {"0x1C", "a\x1C", kBinary},
      {"0x1F", "a\x1F", kBinary},
      {"0x7F is text", "a\x7F", kText},
      {"control byte in the last examined byte", std::string(511, 'a') + "\x01", kBinary},
      {"control byte after 512 bytes", std::string(512, 'a') + "\x01", kText},
      {"html after 512 bytes of white space", std::string(512, ' ') + "<html>", kText},
  });
}

// An empty body has no signature and no binary byte, so it falls through to the text result.
TEST(DetectContentType, EmptyBodyReadsAsText) { EXPECT_EQ(sniff::DetectContentType(""), kText); }

}  // namespace
