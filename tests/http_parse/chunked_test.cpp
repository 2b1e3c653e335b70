// The chunked-body decoder: a table of bodies, each fed whole and in slices
// of several sizes into output buffers of several sizes; all must agree.
#include "http/internal/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http::internal {
namespace {

using Status = ChunkedDecoder::Status;

// The sum of one full decode. The run over the whole input is the reference, and each sliced run
// is held against it by value.
struct Outcome {
  std::string data;
  // Stays kNeedMore for an empty input, where Decode never calls the decoder; the row "nothing"
  // expects just that.
  Status status = Status::kNeedMore;
  size_t consumed = 0;  // bytes taken from the input in all

  // Compares consumed as well, so even a refused body has to stop at the same input byte whatever
  // the slicing.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// gtest picks this up to print a failed comparison. The array is indexed by the status value, so
// its order has to follow the enumerators of ChunkedDecoder::Status. Only the length of the data
// is printed, as some rows carry hundreds of bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  const char* names[] = {"need-more", "data", "end", "error"};
  return out << names[static_cast<int>(o.status)] << " after " << o.consumed << " bytes, "
             << o.data.size() << " data bytes";
}

// Feeds `input` in slices of `slice` bytes, as a body reader would, reading
// into a buffer of `out_size` bytes.
Outcome Decode(std::string_view input, size_t slice, size_t out_size) {
  // One decoder serves all slices, so a size line or a CR LF cut between two slices must be
  // carried over in its state.
  ChunkedDecoder decoder;
  Outcome outcome;
  std::vector<char> out(out_size);
  for (size_t start = 0; start < input.size(); start += slice) {
    std::string_view rest = input.substr(start, slice);
    // One slice can take several calls: with an output buffer of 1 byte, "hello" comes out in five
    // kData steps. After the last of them `rest` may be empty, and the decoder must then answer
    // kNeedMore.
    while (true) {
      ChunkedDecoder::Step step = decoder.Decode(rest, out);
      EXPECT_LE(step.consumed, rest.size());
      // Data comes with kData and with no other status, and kData never comes empty; a step that
      // took and gave nothing under kData would repeat this loop forever.
      EXPECT_EQ(step.produced > 0, step.status == Status::kData);
      outcome.consumed += step.consumed;
      outcome.data.append(out.data(), step.produced);
      rest.remove_prefix(step.consumed);
      outcome.status = step.status;
      // Returning here leaves the rest of the input unfed, so consumed marks where the body ended.
      // In "1\r\nx\r\n0\r\n\r\nGET ..." that is 3 + 3 + 3 + 2 = 11, and the next request is
      // untouched.
      if (step.status == Status::kEnd || step.status == Status::kError) {
        // The outcome sticks.
        EXPECT_EQ(decoder.Decode("0\r\n\r\n", out).status, step.status);
        return outcome;
      }
      if (step.status == Status::kNeedMore) {
        // The next slice is cut from `input`, not from `rest`, so bytes the decoder left behind
        // here would be lost.
        EXPECT_TRUE(rest.empty());
        break;
      }
    }
  }
  return outcome;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// One row of the table. The data is checked for every status, so a refused or unfinished body
// lists what came out before it stopped.
struct Case {
  const char* description;
  std::string body;
  Status status;
  std::string data;
  size_t consumed;  // for kEnd: where the body ends; otherwise ignored
};

std::vector<Case> Cases() {
  // Both limits count line breaks: kLine those of the size line, kTrailer also the empty line that
  // closes the trailer, but not the "0\r\n" before it. That is why the trailer rows end at 3 +
  // kTrailer.
  const size_t kLine = ChunkedDecoder::kMaxChunkLineBytes;
  const size_t kTrailer = ChunkedDecoder::kMaxTrailerBytes;
  // A size line "1;xxx...\r\n" of `n` bytes, line break included.
  auto size_line = [](size_t n) { return "1;" + Repeat('x', n - 4) + "\r\n"; };
  // Four chunks of one byte after size lines of 4,095 bytes leave an overhead
  // count of 4 * (4,095 + 2 - 18) = 16,316; a fifth size line of n bytes then
  // makes it 16,316 + n - 16.
  // 511 lines "A: bcd" and `last`: with the empty line, 4,096 bytes when
  // `last` is "A: b\r\n".
  auto many_lines = [](std::string last) {
    std::string lines;
    for (int i = 0; i < 511; ++i) lines += "A: bcd\r\n";
    return lines + last;
  };
  // The four chunks yield "aaaa" and leave the count at 16,316. A fifth size line of 84 bytes
  // brings it to 16,384, which passes; one of 85 bytes brings it to 16,385 and is refused before
  // its data comes out.
  std::string heavy;
  for (int i = 0; i < 4; ++i) heavy += size_line(kLine) + "a\r\n";
  std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Status::kEnd, "hello", 15},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\na\r\n0123456789\r\n0\r\n\r\n", Status::kEnd,
       "abcd0123456789", 34},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", Status::kEnd, "0123456789", 20},
      {"leading zeros", "0005\r\nhello\r\n0\r\n\r\n", Status::kEnd, "hello", 18},
      {"sixteen hex digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", Status::kEnd, "hello", 30},
      {"seventeen hex digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", Status::kError, "", 0},
      {"bare LF after the size", "5\nhello\r\n0\n\n", Status::kEnd, "hello", 12},
      {"extension", "5;name=value\r\nhello\r\n0;x\r\n\r\n", Status::kEnd, "hello", 28},
      {"empty extension", "5;\r\nhello\r\n0\r\n\r\n", Status::kEnd, "hello", 16},
      {"spaces and tabs at the end", "5 \t \r\nhello\r\n0\r\n\r\n", Status::kEnd, "hello", 18},
      {"spaces at the end of an extension", "5;x  \r\nhello\r\n0\r\n\r\n", Status::kEnd, "hello",
       19},
      {"a space before the extension", "5 ;x\r\nhello\r\n0\r\n\r\n", Status::kError, "", 0},
      {"a space before the size", " 5\r\nhello\r\n0\r\n\r\n", Status::kError, "", 0},
      {"a space inside the size", "1 0\r\n", Status::kError, "", 0},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n", Status::kError, "", 0},
      {"only an extension", ";x\r\n", Status::kError, "", 0},
      {"bad hex digit", "g\r\n", Status::kError, "", 0},
      {"sign", "+5\r\n", Status::kError, "", 0},
      {"0x prefix", "0x5\r\n", Status::kError, "", 0},
      {"CR before the end of the size line", "5\r \r\nhello\r\n", Status::kError, "", 0},
      {"data not followed by CR LF", "5\r\nhelloX\r\n0\r\n\r\n", Status::kError, "hello", 0},
      {"data followed by LF only", "5\r\nhello\n0\r\n\r\n", Status::kError, "hello", 0},
      {"data followed by CR only", "5\r\nhello\r0\r\n\r\n", Status::kError, "hello", 0},
      {"bytes after the end stay", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Status::kEnd, "x", 11},
      {"trailer fields", "1\r\nx\r\n0\r\nA: b\r\nC-D:  e \r\n\r\nNEXT", Status::kEnd, "x", 27},
      {"trailer continuation line", "1\r\nx\r\n0\r\nA: b\r\n c\r\n\r\n", Status::kEnd, "x", 21},
      {"trailer name with a space", "1\r\nx\r\n0\r\nA B: c\r\n\r\n", Status::kEnd, "x", 19},
      {"trailer with bare LF line ends", "1\r\nx\r\n0\nA: b\n\n", Status::kEnd, "x", 14},
      {"trailer line without colon", "1\r\nx\r\n0\r\nAB\r\n\r\n", Status::kError, "x", 0},
      {"trailer with an empty name", "1\r\nx\r\n0\r\n: b\r\n\r\n", Status::kError, "x", 0},
      {"trailer name with a non-token byte", "1\r\nx\r\n0\r\nA(: b\r\n\r\n", Status::kError, "x",
       0},
      {"trailer value with a control byte", "1\r\nx\r\n0\r\nA: \x01\r\n\r\n", Status::kError, "x",
       0},
      {"first trailer line begins with a space", "1\r\nx\r\n0\r\n A: b\r\n\r\n", Status::kError,
       "x", 0},
      {"a CR alone after the last chunk", "0\r\n\r", Status::kNeedMore, "", 0},
      {"ends early in a size line", "5", Status::kNeedMore, "", 0},
      {"ends early in the data", "5\r\nhel", Status::kNeedMore, "hel", 0},
      {"ends early before the CR LF", "5\r\nhello", Status::kNeedMore, "hello", 0},
      {"ends early before the last chunk", "5\r\nhello\r\n", Status::kNeedMore, "hello", 0},
      {"ends early in the trailer", "0\r\nA: b\r\n", Status::kNeedMore, "", 0},
      {"nothing", "", Status::kNeedMore, "", 0},
      // Limits.
      {"size line of 4,095 bytes", size_line(kLine) + "a\r\n0\r\n\r\n", Status::kEnd, "a",
       kLine + 8},
      {"size line of 4,095 bytes with bare LF", "1;" + Repeat('x', kLine - 3) + "\na\r\n0\r\n\r\n",
       Status::kEnd, "a", kLine + 8},
      {"size line of 4,096 bytes", size_line(kLine + 1) + "a\r\n0\r\n\r\n", Status::kError, "", 0},
      {"size line of 4,096 bytes ending in LF", "1;" + Repeat('x', kLine - 2) + "\na\r\n0\r\n\r\n",
       Status::kError, "", 0},
      {"size line without end past 4,095 bytes", "1;" + Repeat('x', 10000), Status::kError, "", 0},
      {"trailer of 4,096 bytes", "0\r\nA: " + Repeat('b', kTrailer - 3 - 2 - 2) + "\r\n\r\n",
       Status::kEnd, "", 3 + kTrailer},
      {"trailer of 4,097 bytes", "0\r\nA: " + Repeat('b', kTrailer - 3 - 2 - 1) + "\r\n\r\n",
       Status::kError, "", 0},
      {"trailer of many lines, 4,096 bytes in all", "0\r\n" + many_lines("A: b\r\n") + "\r\n",
       Status::kEnd, "", 3 + kTrailer},
      {"trailer of many lines, 4,097 bytes in all", "0\r\n" + many_lines("A: bc\r\n") + "\r\n",
       Status::kError, "", 0},
      {"overhead count of 16,384", heavy + size_line(84) + "a\r\n0\r\n\r\n", Status::kEnd, "aaaaa",
       heavy.size() + 84 + 8},
      {"overhead count of 16,385", heavy + size_line(85) + "a\r\n0\r\n\r\n", Status::kError, "aaaa",
       0},
      {"data pays off overhead",
       heavy + "10\r\n" + Repeat('z', 16) + "\r\n" + size_line(85) + "a\r\n0\r\n\r\n", Status::kEnd,
       "aaaa" + Repeat('z', 16) + "a", heavy.size() + 22 + 85 + 8},
      {"the count never goes below 0",
       "100\r\n" + Repeat('z', 256) + "\r\n" + heavy + size_line(85) + "a\r\n0\r\n\r\n",
       Status::kError, Repeat('z', 256) + "aaaa", 0},
      {"largest chunk size", "ffffffffffffffff\r\nabc", Status::kNeedMore, "abc", 0},
  };
  return cases;
}

TEST(ChunkedDecoder, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.description);
    // A slice one byte longer than the body feeds it in one piece, and 65,536 bytes of output
    // exceed every body in the table, so neither size limits this run.
    Outcome whole = Decode(c.body, c.body.size() + 1, 1 << 16);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.data, c.data);
    // Refused rows hold a 0 that is not compared here; for them only the agreement between
    // slicings below is checked.
    if (c.status == Status::kEnd) {
      EXPECT_EQ(whole.consumed, c.consumed);
    }
    // An unfinished body has no bytes to give back: the decoder must have taken all of them, even
    // a lone CR.
    if (c.status == Status::kNeedMore) {
      EXPECT_EQ(whole.consumed, c.body.size());
    }
    // Slices of 1 byte part every CR from its LF and every digit from the next; the small output
    // buffers split the data of a chunk over several calls.
    for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      for (size_t out_size : {size_t{1}, size_t{3}, size_t{4096}}) {
        if (c.body.size() > 20000 && slice < 3) continue;  // keep the suite fast
        EXPECT_EQ(Decode(c.body, slice, out_size), whole)
            << "slices of " << slice << ", output of " << out_size;
      }
    }
  }
}

TEST(ChunkedDecoder, StopsAfterEachRunOfData) {
  // One call yields data of one chunk at most and leaves the rest of the
  // input for the next call.
  ChunkedDecoder decoder;
  // Larger than both chunks together, so the first call stops because its chunk ends and not
  // because the buffer is full.
  char out[16];
  std::string_view input = "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n";
  ChunkedDecoder::Step step = decoder.Decode(input, out);
  EXPECT_EQ(step.status, Status::kData);
  EXPECT_EQ(std::string_view(out, step.produced), "ab");
  // The size line "2\r\n" and the two data bytes. The CR LF behind the data is left, so the next
  // call has to take it before it reads "3\r\n".
  EXPECT_EQ(step.consumed, 5u);
  input.remove_prefix(step.consumed);
  step = decoder.Decode(input, out);
  EXPECT_EQ(step.status, Status::kData);
  EXPECT_EQ(std::string_view(out, step.produced), "cde");
  input.remove_prefix(step.consumed);
  step = decoder.Decode(input, out);
  EXPECT_EQ(step.status, Status::kEnd);
  // The end takes in all that is left, from the line break after "cde" to the empty line.
  EXPECT_EQ(step.consumed, input.size());
}

}  // namespace
}  // namespace http::internal
