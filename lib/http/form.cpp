// Form values of a request body. FormValue parses the body once, on its first
// call, and keeps the result in Request::form. "Content-Type" picks the parser;
// for any other type the body is never read, since the first read sends the
// interim "100 Continue". A URL-encoded body is read whole (at most
// kMaxFormBytes) into one string, which grows with the bytes that arrive, and
// decoded in place, so each name and value is a range of that string: no
// allocation per pair.
// Media-type parameters follow RFC 2045 with the extended values of RFC 2231.
// Tests: tests/form/form_test.cpp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "http/http.hpp"
#include "http/internal/form.hpp"
#include "http/internal/request_head.hpp"

namespace http {
namespace {

constexpr size_t kFirstReadBytes = 4096;

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

using internal::EscapedByte;
using internal::kAsciiSpace;
using internal::PercentDecode;
using internal::Trim;
using internal::TrimFront;

// RFC 2045 token characters: visible ASCII except the tspecials.
bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Takes a token off the front of `s`; empty when there is none.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Takes a token or a quoted string off the front of `s`.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty() || s[0] != '"') {
    std::string_view token = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (s[i] == '\\') {
      if (++i == s.size()) break;
    }
    out += s[i];
  }
  return std::nullopt;  // no closing quote
}

// An RFC 2231 extended value: charset'language'percent-encoded text. Only
// US-ASCII and UTF-8 (or no charset) are taken, as no charset is converted.
std::optional<std::string> DecodeExtendedValue(std::string_view s) {
  size_t q1 = s.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = s.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ToLower(s.substr(0, q1));
  if (!charset.empty() && charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentDecode(s.substr(q2 + 1));
}

struct Section {
  size_t number = 0;
  bool encoded = false;  // "*N*": percent-encoded
};

// Reads the suffix "*N" or "*N*" (N without leading zeros); std::nullopt otherwise.
std::optional<Section> ParseSection(std::string_view suffix) {
  bool encoded = suffix.size() > 1 && suffix.back() == '*';
  std::string_view digits = suffix.substr(1, suffix.size() - 1 - (encoded ? 1 : 0));
  if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return Section{n, encoded};
}

// Joins the raw parameters into final values: "name*" (extended) wins over
// "name*0", "name*1"... (continuations, "*N*" sections percent-encoded), which
// win over plain "name". A form that cannot be decoded is passed over.
std::vector<std::pair<std::string, std::string>> ResolveParams(
    const std::vector<std::pair<std::string, std::string>>& raw) {
  struct Forms {
    const std::string* plain = nullptr;
    const std::string* extended = nullptr;
    std::map<size_t, std::pair<const std::string*, bool>> sections;  // n -> value, encoded
  };
  std::map<std::string, Forms, std::less<>> by_name;
  for (const auto& [key, value] : raw) {
    size_t star = key.find('*');
    if (star == std::string::npos) {
      by_name[key].plain = &value;
      continue;
    }
    std::string_view base = std::string_view(key).substr(0, star);
    std::string_view suffix = std::string_view(key).substr(star);
    if (suffix == "*") {
      by_name[std::string(base)].extended = &value;
      continue;
    }
    if (std::optional<Section> section = ParseSection(suffix)) {
      by_name[std::string(base)].sections[section->number] = {&value, section->encoded};
    }
  }
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [name, forms] : by_name) {
    if (forms.extended) {
      if (std::optional<std::string> v = DecodeExtendedValue(*forms.extended)) {
        params.emplace_back(name, std::move(*v));
        continue;
      }
    }
    if (!forms.sections.empty() && forms.sections.begin()->first == 0) {
      std::string joined;
      bool ok = true;
      size_t expected = 0;
      for (const auto& [n, section] : forms.sections) {
        if (n != expected++) break;
        const auto& [value, encoded] = section;
        std::optional<std::string> chunk =
            !encoded ? std::optional<std::string>(*value)
                     : (n == 0 ? DecodeExtendedValue(*value) : PercentDecode(*value));
        if (!chunk) {
          ok = false;
          break;
        }
        joined += *chunk;
      }
      if (ok) {
        params.emplace_back(name, std::move(joined));
        continue;
      }
    }
    if (forms.plain) params.emplace_back(name, *forms.plain);
  }
  return params;
}

// Decodes d[i, to) ("+" -> space, "%XX" -> byte) into d from `out` on, which
// never passes `i`, one byte at a time. Returns the end of the output, or
// std::nullopt at a "%" without two hexadecimal digits.
std::optional<size_t> UnescapeBytes(char* d, size_t i, size_t to, size_t out) {
  while (i < to) {
    const char c = d[i];
    if (c == '%') {
      const int byte = EscapedByte({d, to}, i);
      if (byte < 0) return std::nullopt;
      d[out++] = static_cast<char>(byte);
      i += 3;
      continue;
    }
    d[out++] = c == '+' ? ' ' : c;
    ++i;
  }
  return out;
}

#if defined(__x86_64__)

// For each 8-bit mask, the positions of its set bits in ascending order, then
// 0x80 (a byte shuffle writes zero there): the shuffle that packs the kept
// bytes of 8 to the front.
constexpr std::array<uint64_t, 256> kPackShuffle = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    uint64_t shuffle = 0;
    unsigned filled = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask & (1u << bit)) shuffle |= uint64_t{bit} << (8 * filled++);
    }
    for (; filled < 8; ++filled) shuffle |= uint64_t{0x80} << (8 * filled);
    table[mask] = shuffle;
  }
  return table;
}();

// The value of each byte of `bytes` as a hexadecimal digit (0 where it is
// none), and 0xFF in `valid` where it is one.
struct HexDigits {
  __m256i value;
  __m256i valid;
};

__attribute__((target("avx2,popcnt"))) inline HexDigits HexDigitsOf(__m256i bytes) {
  const __m256i digit = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
  const __m256i letter =
      _mm256_sub_epi8(_mm256_or_si256(bytes, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit);
  const __m256i is_letter = _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(5)), letter);
  const __m256i value =
      _mm256_or_si256(_mm256_and_si256(is_digit, digit),
                      _mm256_and_si256(is_letter, _mm256_add_epi8(letter, _mm256_set1_epi8(10))));
  return {value, _mm256_or_si256(is_digit, is_letter)};
}

__attribute__((target("avx2,popcnt"))) inline __m256i Load32(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Stores the kept bytes of 8 (`kept`, a bit each, packed to the front of the
// low half of `bytes`) at d[out] and returns the end of them. The store is 8
// bytes long whatever `kept` holds.
__attribute__((target("avx2,popcnt"))) inline size_t StorePacked(char* d, size_t out, __m128i bytes,
                                                                 unsigned kept) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + out), bytes);
  return out + static_cast<size_t>(__builtin_popcount(kept));
}

// UnescapeBytes 32 input bytes at a time, for dense escapes as well as sparse
// ones. Each block decodes every byte in place: a "%" becomes the byte of the
// two digits after it (read by loads one and two bytes further on, so an
// escape may reach into the next block), "+" a space, and the two digits of
// each escape are dropped by a byte shuffle that packs each eighth of the
// block, stored 8 bytes at a time. A digit carried into the next block is
// dropped there. The block and the loads after it are read before the output
// is stored, and the output never passes the input, so no store overwrites a
// byte still to be read. A "%" whose digits are not both hexadecimal fails as
// in the byte loop, which decodes the last 33 or fewer bytes.
__attribute__((target("avx2,popcnt"))) std::optional<size_t> UnescapeBlocks(char* d, size_t i,
                                                                            size_t to, size_t out) {
  uint64_t carried = 0;  // digits of the last block's escape in this block
  for (; to - i >= 34; i += 32) {
    __m256i block = Load32(d + i);
    const __m256i plus = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('+'));
    block = _mm256_xor_si256(block, _mm256_and_si256(plus, _mm256_set1_epi8('+' ^ ' ')));
    const __m256i percent = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('%'));
    const uint64_t escapes = static_cast<uint32_t>(_mm256_movemask_epi8(percent));
    if ((escapes | carried) == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + out), block);
      out += 32;
      continue;
    }
    const HexDigits high = HexDigitsOf(Load32(d + i + 1));
    const HexDigits low = HexDigitsOf(Load32(d + i + 2));
    const __m256i bad = _mm256_andnot_si256(_mm256_and_si256(high.valid, low.valid), percent);
    if (_mm256_movemask_epi8(bad) != 0) {
      _mm256_zeroupper();
      return std::nullopt;
    }
    const __m256i escaped = _mm256_or_si256(_mm256_slli_epi16(high.value, 4), low.value);
    const __m256i decoded = _mm256_blendv_epi8(block, escaped, percent);
    const uint64_t digits = (escapes << 1) | (escapes << 2);
    const uint64_t kept = ~(digits | carried) & 0xFFFFFFFF;
    carried = digits >> 32;
    const auto eighth = [&](int k) {
      return static_cast<long long>(kPackShuffle[(kept >> (8 * k)) & 0xFF]);
    };
    const __m256i shuffle =
        _mm256_add_epi8(_mm256_set_epi64x(eighth(3), eighth(2), eighth(1), eighth(0)),
                        _mm256_set_epi64x(0x0808080808080808, 0, 0x0808080808080808, 0));
    const __m256i packed = _mm256_shuffle_epi8(decoded, shuffle);
    const __m128i first = _mm256_castsi256_si128(packed);
    const __m128i second = _mm256_extracti128_si256(packed, 1);
    out = StorePacked(d, out, first, kept & 0xFF);
    out = StorePacked(d, out, _mm_unpackhi_epi64(first, first), (kept >> 8) & 0xFF);
    out = StorePacked(d, out, second, (kept >> 16) & 0xFF);
    out = StorePacked(d, out, _mm_unpackhi_epi64(second, second), kept >> 24);
  }
  // The code around is built for 16-byte vectors: leaving the upper halves of
  // the registers in use would slow each of its vector instructions.
  _mm256_zeroupper();
  return UnescapeBytes(d, i + static_cast<size_t>(__builtin_popcountll(carried)), to, out);
}

// For each byte below 0x80, its value as a hexadecimal digit, or 0x80 where it
// is none: the table of a 128-entry byte permutation.
constexpr std::array<uint8_t, 128> kHexValue = [] {
  std::array<uint8_t, 128> table{};
  for (unsigned c = 0; c < 128; ++c) {
    table[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                                      : uint8_t{0x80};
  }
  return table;
}();

#define EDITOR_AVX512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

// The low `n` bits set (all 64 from n = 64 on).
EDITOR_AVX512_TARGET inline uint64_t LowBits(size_t n) {
  return _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(std::min<size_t>(n, 64)));
}

// The 64 bytes at `p`, or (not `kWhole`) the first `n` of them and zeros.
template <bool kWhole>
EDITOR_AVX512_TARGET inline __m512i Load64(const char* p, size_t n) {
  if constexpr (kWhole) return _mm512_loadu_si512(p);
  return _mm512_maskz_loadu_epi8(LowBits(n), p);
}

// Decodes the 64 bytes at d[i], or the `left` (= to - i) of them when fewer, to
// d[out] and returns the end of the output, or std::nullopt at a "%" without
// two hexadecimal digits. `carried` holds the digits of the last block's
// escape in this block, and takes those of this block's in the next. `kWhole`
// (66 bytes left or more): every load and the 64-byte store are whole (the store
// reaches no byte past the block, as the output never passes the input);
// else the loads read nothing from `to` on (a digit there reads as 0,
// no digit) and the store writes only the output.
template <bool kWhole>
EDITOR_AVX512_TARGET inline std::optional<size_t> UnescapeBlock64(char* d, size_t i, size_t left,
                                                                  size_t out, uint64_t& carried) {
  const __m512i block = Load64<kWhole>(d + i, left);
  const uint64_t plus = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('+'));
  const uint64_t escapes = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('%'));
  const __m512i spaced = _mm512_mask_mov_epi8(block, plus, _mm512_set1_epi8(' '));
  if (kWhole && (escapes | carried) == 0) {
    _mm512_storeu_si512(d + out, spaced);
    return out + 64;
  }
  const __m512i hex_first = _mm512_loadu_si512(kHexValue.data());
  const __m512i hex_second = _mm512_loadu_si512(kHexValue.data() + 64);
  const __m512i high = Load64<kWhole>(d + i + 1, left - 1);
  const __m512i low = Load64<kWhole>(d + i + 2, left > 2 ? left - 2 : 0);
  const __m512i high_value = _mm512_permutex2var_epi8(hex_first, high, hex_second);
  const __m512i low_value = _mm512_permutex2var_epi8(hex_first, low, hex_second);
  // Bit 7 is set in a value that is no digit and in a byte past 0x7F (which
  // the permutation reads as its low 7 bits).
  const __m512i flagged =
      _mm512_or_si512(_mm512_ternarylogic_epi32(high_value, low_value, high, 0xFE), low);
  if (_mm512_mask_test_epi8_mask(escapes, flagged, _mm512_set1_epi8(char(0x80))) != 0) {
    return std::nullopt;
  }
  // ((high_value << 4) & 0xF0) | low_value in each byte.
  const __m512i escaped = _mm512_ternarylogic_epi32(_mm512_slli_epi16(high_value, 4), low_value,
                                                    _mm512_set1_epi8(char(0xF0)), 0xEC);
  const __m512i decoded = _mm512_mask_mov_epi8(spaced, escapes, escaped);
  const uint64_t kept =
      ~((escapes << 1) | (escapes << 2) | carried) & (kWhole ? ~uint64_t{0} : LowBits(left));
  carried = (escapes >> 62) | (escapes >> 63);  // the digit bits shifted past 64
  const __m512i packed = _mm512_maskz_compress_epi8(kept, decoded);
  const size_t kept_count = static_cast<size_t>(_mm_popcnt_u64(kept));
  if constexpr (kWhole) {
    _mm512_storeu_si512(d + out, packed);
  } else {
    _mm512_mask_storeu_epi8(d + out, LowBits(kept_count), packed);
  }
  return out + kept_count;
}

// UnescapeBytes 64 input bytes at a time, with byte masks and a compressing
// byte permutation: each block as UnescapeBlock64 decodes it, the last one
// (fewer than 66 bytes left) with masked loads and store, so no byte is
// decoded one at a time.
EDITOR_AVX512_TARGET std::optional<size_t> UnescapeBlocks64(char* d, size_t i, size_t to,
                                                            size_t out) {
  uint64_t carried = 0;
  std::optional<size_t> end = out;
  for (; end && to - i >= 66; i += 64) end = UnescapeBlock64<true>(d, i, to - i, *end, carried);
  for (; end && i < to; i += 64) end = UnescapeBlock64<false>(d, i, to - i, *end, carried);
  _mm256_zeroupper();
  return end;
}
#undef EDITOR_AVX512_TARGET
#endif

// Decodes s[from, to) ("+" -> space, "%XX" -> byte) into s from `out` on,
// which never passes `from`. Returns the end of the output, or std::nullopt
// at a "%" without two hexadecimal digits. Where the processor has 64-byte
// vectors with byte masks, byte permutations and compression, 64 bytes at a
// time; else where it has 32-byte vectors, 32 bytes at a time.
std::optional<size_t> UnescapeInPlace(std::string& s, size_t from, size_t to, size_t out) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("popcnt")) {
    return UnescapeBlocks64(s.data(), from, to, out);
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
    return UnescapeBlocks(s.data(), from, to, out);
  }
#endif
  return UnescapeBytes(s.data(), from, to, out);
}

// Reads the body to its end, at most `limit` bytes. std::nullopt when it holds
// more (the rest stays unread) or cannot be read to its end. The buffer grows
// with the bytes that arrive, doubling from kFirstReadBytes, and no further
// than a declared length needs (`size_hint` + 1, room for the read that meets
// the end): a declared length commits no memory before its bytes come.
std::optional<std::string> ReadAll(Body& body, size_t limit, size_t size_hint) {
  const size_t most = limit + 1;
  const size_t declared = size_hint > 0 ? std::min(most, size_hint + 1) : most;
  std::string data;
  data.resize(std::min(declared, kFirstReadBytes));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      size_t grown = std::min(most, data.size() * 2);
      // A body that passes its declared length grows on up to the limit.
      if (data.size() < declared) grown = std::min(grown, declared);
      data.resize(grown);
    }
    Body::ReadResult result = body.Read(std::span<char>(data.data() + got, data.size() - got));
    if (result.status == Body::Status::kEnd) break;
    if (result.status != Body::Status::kData || result.size == 0) return std::nullopt;
    got += result.size;
    if (got > limit) return std::nullopt;
  }
  data.resize(got);
  return data;
}

}  // namespace

std::optional<std::string_view> MediaType::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

MediaType ParseMediaType(std::string_view value) {
  MediaType media;
  size_t semicolon = value.find(';');
  media.type = ToLower(Trim(value.substr(0, semicolon), kAsciiSpace));
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon);
  std::vector<std::pair<std::string, std::string>> raw;
  // A malformed parameter is passed over up to the next ";", so that a later
  // conflict still counts.
  auto malformed = [&] {
    media.status = MediaType::Params::kMalformed;
    size_t next = rest.find(';');
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  };
  for (;;) {
    rest = TrimFront(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') {
      malformed();
      continue;
    }
    rest = TrimFront(rest.substr(1));
    if (rest.empty()) break;  // a final ";"
    std::string key = ToLower(ConsumeToken(rest));
    rest = TrimFront(rest);
    if (key.empty() || rest.empty() || rest[0] != '=') {
      malformed();
      continue;
    }
    rest = TrimFront(rest.substr(1));
    std::optional<std::string> v = ConsumeValue(rest);
    if (!v) {
      malformed();
      continue;
    }
    auto same = std::find_if(raw.begin(), raw.end(), [&](const auto& p) { return p.first == key; });
    if (same == raw.end()) {
      raw.emplace_back(std::move(key), std::move(*v));
    } else if (same->second != *v) {
      media.status = MediaType::Params::kConflict;
      return media;
    }
  }
  media.params = ResolveParams(raw);
  return media;
}

std::optional<std::string_view> Form::Get(std::string_view name) const {
  for (const Value& v : values_) {
    if (Slice(v.name) == name) return Slice(v.value);
  }
  return std::nullopt;
}

Form ParseUrlEncoded(Body& body, int64_t size_hint) {
  std::optional<std::string> body_bytes =
      ReadAll(body, kMaxFormBytes, size_hint > 0 ? static_cast<size_t>(size_hint) : 0);
  if (!body_bytes) return {};
  std::string& data = *body_bytes;
  std::vector<Form::Value> values;
  size_t out = 0;  // decoded bytes so far, at the front of `data`
  size_t pos = 0;
  while (pos < data.size()) {
    size_t amp = std::min(data.find('&', pos), data.size());
    size_t begin = pos;
    pos = amp + 1;
    std::string_view pair = std::string_view(data).substr(begin, amp - begin);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = std::min(pair.find('='), pair.size()) + begin;
    std::optional<size_t> name_end = UnescapeInPlace(data, begin, eq, out);
    if (!name_end) continue;
    std::optional<size_t> value_end =
        eq == amp ? name_end : UnescapeInPlace(data, eq + 1, amp, *name_end);
    if (!value_end) continue;
    values.push_back({{out, *name_end - out}, {*name_end, *value_end - *name_end}});
    out = *value_end;
  }
  data.resize(out);
  return Form(std::move(data), std::move(values));
}

Form ParseForm(Request& r) {
  std::string_view content_type = r.header.Has("Content-Type")
                                      ? r.header.Get("Content-Type")
                                      : std::string_view("application/octet-stream");
  MediaType media = ParseMediaType(content_type);
  if (media.status == MediaType::Params::kConflict || r.body == nullptr) return {};
  if (media.type == "application/x-www-form-urlencoded") {
    return ParseUrlEncoded(*r.body, r.content_length);
  }
  if (media.type == "multipart/form-data" && media.status == MediaType::Params::kWellFormed) {
    std::optional<std::string_view> boundary = media.Param("boundary");
    if (boundary && !boundary->empty()) return ParseMultipart(*r.body, *boundary);
  }
  return {};
}

void FormDeleter::operator()(Form* form) const { delete form; }

std::string FormValue(Request& r, std::string_view name) {
  if (!r.form) r.form.reset(new Form(ParseForm(r)));
  return std::string(r.form->Get(name).value_or(std::string_view()));
}

}  // namespace http
