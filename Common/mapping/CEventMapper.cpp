#include "Common/mapping/CEventMapper.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/ASHelper.h"
#include "platform/base/text.h"

namespace EventMapper {
namespace {

enum class Kind { kText, kNumber, kEmpty };

struct ElementSlot {
  std::u16string_view name;
  Kind kind;
  const std::string LogEvent_::*text;
  const std::uint32_t LogEvent_::*number;
};

// The fifteen elements in the order in which they are mapped.
constexpr ElementSlot kElements[] = {
    {u"ClientHost", Kind::kText, &LogEvent_::ClientHost, nullptr},
    {u"Username", Kind::kText, &LogEvent_::Username, nullptr},
    {u"Service", Kind::kEmpty, nullptr, nullptr},
    {u"Machine", Kind::kEmpty, nullptr, nullptr},
    {u"ServerIP", Kind::kText, &LogEvent_::ServerIP, nullptr},
    {u"ProcessingTime", Kind::kNumber, nullptr, &LogEvent_::ProcessingTime},
    {u"BytesRecvd", Kind::kNumber, nullptr, &LogEvent_::BytesRecvd},
    {u"BytesSent", Kind::kNumber, nullptr, &LogEvent_::BytesSent},
    {u"ServiceStatus", Kind::kNumber, nullptr, &LogEvent_::ServiceStatus},
    {u"Win32Status", Kind::kNumber, nullptr, &LogEvent_::Win32Status},
    {u"Operation", Kind::kText, &LogEvent_::Operation, nullptr},
    {u"Target", Kind::kText, &LogEvent_::Target, nullptr},
    {u"Parameters", Kind::kText, &LogEvent_::Parameters, nullptr},
    {u"Header", Kind::kText, &LogEvent_::Header, nullptr},
    {u"AdminConfig", Kind::kNumber, nullptr, &LogEvent_::AdminConfig},
};

constexpr bool sameOrder() {
  if (std::size(kElements) != std::size(kMappedElementOrder)) return false;
  for (std::size_t i = 0; i < std::size(kElements); ++i) {
    const std::string_view expected = kMappedElementOrder[i];
    std::size_t k = 0;
    for (; k < kElements[i].name.size(); ++k)
      if (k >= expected.size() || kElements[i].name[k] != expected[k]) return false;
    if (k != expected.size()) return false;
  }
  return true;
}
static_assert(sameOrder(), "the mapped element order is published in CEventMapper.h");

const std::string kEmptyText;

// The value an element's handler is given.
ProcData dataOf(const ElementSlot& element, const LogEvent_* event) {
  ProcData data{};
  switch (element.kind) {
    case Kind::kText:
      data.text = &(event->*element.text);
      break;
    case Kind::kEmpty:
      data.text = &kEmptyText;
      break;
    case Kind::kNumber:
      data.number = event->*element.number;
      break;
  }
  return data;
}

void checkParams(const MappingParams& params) {
  check_error(params.value && params.notify && params.ruleText && params.descriptionId, E_POINTER);
}

constexpr std::int32_t kDefaultSmoothFactor = 1024;

// The values of the simple handlers, shared by them and the clean mapping.
double addressValue(const std::string& text) {
  return static_cast<double>(static_cast<std::int32_t>(toAddress(text.c_str())));
}

double smoothValue(std::uint32_t number, std::int32_t factor) {
  std::uint32_t q = number / static_cast<std::uint32_t>(factor);
  if (q == 0) q = 1;
  return static_cast<double>(static_cast<std::int32_t>(q));
}

// Which bytes of a text its lowered copy also hashes (see hashString).
enum class HashOf { kOriginal, kLowered };

// ASCII lower case of n bytes from `from` into `to`, sixteen at a time where
// the processor compares sixteen bytes at once, then eight at a time: in
// each byte below 0x80, adding 0x80 - 'A' sets the top bit from 'A' on and
// adding 0x80 - 'Z' - 1 from past 'Z' on (no carry leaves a byte of seven
// bits), so the two differ exactly for the capitals, whose 0x20 bit is then
// set. On the way the original or the lowered bytes are xor'ed into eight
// lanes counted from the text's start (byte p into lane p mod 8), which
// hashString's lanes are after a rotation; answers those lanes.
template <HashOf kHash>
std::uint64_t lowerInto(const char* from, std::size_t n, char* to) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t lanes = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time: a byte b is a capital when b - 'A' + 0x80, read as a
  // signed byte, is below -128 + 26.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
  const __m128i bound = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i bit = _mm_set1_epi8(0x20);
  __m128i sum = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i capitals = _mm_cmplt_epi8(_mm_add_epi8(x, shift), bound);
    const __m128i lowered = _mm_or_si128(x, _mm_and_si128(capitals, bit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), lowered);
    sum = _mm_xor_si128(sum, kHash == HashOf::kLowered ? lowered : x);
  }
  // Both halves start at a multiple of 8.
  std::uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), sum);
  lanes = halves[0] ^ halves[1];
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, from + i, sizeof x);
    const std::uint64_t low7 = x & (0x7f * kOnes);
    const std::uint64_t fromA = low7 + (0x80 - 'A') * kOnes;
    const std::uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * kOnes;
    const std::uint64_t capitals = (fromA ^ pastZ) & ~x & (0x80 * kOnes);
    const std::uint64_t lowered = x | (capitals >> 2);
    lanes ^= kHash == HashOf::kLowered ? lowered : x;
    std::memcpy(to + i, &lowered, sizeof lowered);
  }
  for (; i < n; ++i) {
    to[i] = qm::AsciiToLower(from[i]);
    const char b = kHash == HashOf::kLowered ? to[i] : from[i];
    lanes ^= std::uint64_t{static_cast<unsigned char>(b)} << (8 * (i % 8));
  }
  return lanes;
}

// The hash of hashString from its eight lanes (lane j: the bytes e places
// before the last with e mod 8 == 7 - j) and the text's length.
std::uint32_t foldLanes(std::uint64_t lanes, std::size_t length) {
  std::uint32_t h = std::rotl(static_cast<std::uint32_t>(length), static_cast<int>((4 * length) & 31));
  // The eight lanes written out: a loop over them is not unrolled by itself.
  const auto fold = [&h, lanes](int lane) {
    const auto b = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(static_cast<std::int8_t>(static_cast<unsigned char>(lanes >> (8 * lane)))));
    h ^= std::rotl(b, 4 * (7 - lane));
  };
  fold(0);
  fold(1);
  fold(2);
  fold(3);
  fold(4);
  fold(5);
  fold(6);
  fold(7);
  return h % 32749u;
}

// The lower-cased copy of a request text, and hashString of the original or
// the lowered text, made in one pass. A short one is made on the stack,
// which is in the cache while the request runs; a longer one in a buffer the
// thread keeps (no allocation per event for long headers), which may have
// gone cold since the thread's last request.
class LoweredText {
 public:
  template <HashOf kHash>
  LoweredText(const std::string& text, std::integral_constant<HashOf, kHash>) {
    char* to = m_local;
    if (text.size() > sizeof m_local) {
      thread_local std::string buffer;
      buffer.resize(text.size());
      to = buffer.data();
    }
    // Byte p of the text is e = n - 1 - p places before its last, so
    // hashString's lane of it, 7 - e mod 8, is p mod 8 moved down by n mod 8.
    const std::size_t n = text.size();
    const std::uint64_t lanes = lowerInto<kHash>(text.data(), n, to);
    m_hash = foldLanes(std::rotr(lanes, static_cast<int>(8 * (n % 8))), n);
    m_text = std::string_view(to, n);
  }
  LoweredText(const LoweredText&) = delete;
  LoweredText& operator=(const LoweredText&) = delete;

  std::string_view View() const { return m_text; }
  std::uint32_t Hash() const { return m_hash; }

 private:
  char m_local[2048];
  std::string_view m_text;
  std::uint32_t m_hash = 0;
};

// The element of kElements whose name the handlers were given: mapping
// hands them these very names, so the name is known by its address (-1 for
// a name from elsewhere, which is then compared by its text).
int elementIndexOf(std::u16string_view name) {
  for (std::size_t i = 0; i < std::size(kElements); ++i) {
    if (name.data() == kElements[i].name.data()) return static_cast<int>(i);
  }
  return -1;
}

constexpr int kTargetIndex = 11;
constexpr int kParametersIndex = 12;
constexpr int kHeaderIndex = 13;
static_assert(kElements[kTargetIndex].name == u"Target" &&
              kElements[kParametersIndex].name == u"Parameters" &&
              kElements[kHeaderIndex].name == u"Header");

// Whether the name is the element's, without regard to case.
bool isElement(std::u16string_view name, int index) {
  return name.data() == kElements[index].name.data() ||
         qm::EqualsNoCase(name, kElements[index].name);
}

// Whether two 8-bit texts are the same without regard to ASCII case.
bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (qm::AsciiToLower(a[i]) != qm::AsciiToLower(b[i])) return false;
  }
  return true;
}

}  // namespace

const CEventMapper::VerbEntry* CEventMapper::FindVerb(std::string_view method) const {
  if (method.size() + 1 >= m_verbLengths.size()) return nullptr;
  const std::uint32_t end = m_verbLengths[method.size() + 1];
  for (std::uint32_t i = m_verbLengths[method.size()]; i < end; ++i) {
    if (sameNoCase(m_verbIndex[i].name, method)) return &m_verbIndex[i];
  }
  return nullptr;
}

std::uint32_t hashString(const char* text, std::size_t length) {
  if (text == nullptr) return 0;
  // The hash starts at the length and takes each byte b (as a signed 8-bit
  // value) as h = rotl(h, 4) ^ b. Both steps are linear in the bits and
  // eight rotations by 4 are none, so a byte e places before the last ends
  // up rotated by 4 x (e mod 8), and the bytes of one such class can be
  // xor'ed first: eight at once as the lanes of a 64-bit word, read from the
  // end. The xor of sign extensions is the sign extension of the xor.
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t lanes = 0;  // lane j: the bytes with e mod 8 == 7 - j
  std::size_t head = length;
  for (; head >= 8; head -= 8) {
    std::uint64_t word;
    std::memcpy(&word, text + head - 8, sizeof word);
    lanes ^= word;
  }
  for (std::size_t p = 0; p < head; ++p) {
    const std::size_t lane = 7 - (length - 1 - p) % 8;
    lanes ^= std::uint64_t{static_cast<unsigned char>(text[p])} << (8 * lane);
  }
  return foldLanes(lanes, length);
}

MappedEvent* CEventMapper::MapLogEvent(const LogEvent_* event, bool& excluded) const {
  try {
    check_error(event != nullptr, E_POINTER);
    check_error(m_dimension > 0, E_UNEXPECTED);
    auto mapped = std::make_unique<MappedEvent>(m_dimension);
    MapInto(event, excluded, *mapped);
    return mapped.release();
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "%s", "*CEventMapper::MapLogEvent: failed, non-com error");
    throw;
  }
}

void CEventMapper::MapLogEventInto(const LogEvent_* event, bool& excluded,
                                   MappedEvent& mapped) const {
  ResetAndMap(event, excluded, mapped, false);
}

void CEventMapper::ClassifyLogEventInto(const LogEvent_* event, bool& excluded,
                                        MappedEvent& mapped) const {
  ResetAndMap(event, excluded, mapped, true);
}

void CEventMapper::ResetAndMap(const LogEvent_* event, bool& excluded, MappedEvent& mapped,
                               bool onlyClassified) const {
  try {
    check_error(event != nullptr, E_POINTER);
    check_error(m_dimension > 0, E_UNEXPECTED);
    mapped.Reset(m_dimension);
    MapInto(event, excluded, mapped, onlyClassified);
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "%s", "*CEventMapper::MapLogEvent: failed, non-com error");
    throw;
  }
}

void CEventMapper::MapInto(const LogEvent_* event, bool& excluded, MappedEvent& mapped,
                           bool onlyClassified) const {
  if (m_mapsCleanly) {
    MapCleanly(event, mapped, onlyClassified);
  } else {
    MapChecked(event, mapped, onlyClassified);
  }
  if (m_useHeuristicsFirst) {
    // The client's address as its handler read it, when it was mapped into
    // the first position by IPAddress (exactly: a 32-bit value as a double).
    const OutputMapEntry* host = m_elementEntries[0];
    const bool hostMapped = host != nullptr && host->handler == &IPAddress && host->width == 1 &&
                            (!onlyClassified || m_classifierReads[0]);
    const auto parsed =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(hostMapped ? mapped.Values[0] : 0.0));
    mapped.Class =
        ClassifyAt(&mapped, event->ClientHost.c_str(), hostMapped ? &parsed : nullptr, excluded)
            ? 1
            : 0;
  }
}

void CEventMapper::MapChecked(const LogEvent_* event, MappedEvent& mapped,
                              bool onlyClassified) const {
  std::int32_t position = 0;
  for (const ElementSlot& element : kElements) {
    const std::size_t index = static_cast<std::size_t>(&element - kElements);
    if (onlyClassified && !m_classifierReads[index]) {
      // Not read by any rule, and its mapping cannot fail: only its width counts.
      position += m_elementEntries[index]->width;
      continue;
    }
    const ProcData data = dataOf(element, event);
    check_error(position >= 0 && position <= m_dimension, E_UNEXPECTED);
    MappingParams params(&mapped, position, event);
    ProcessEntry(m_elementEntries[index], element.name, data, params, position);
  }
}

void CEventMapper::MapCleanly(const LogEvent_* event, MappedEvent& mapped,
                              bool onlyClassified) const {
  // Every entry is there, fits the vector and is written whole by its
  // handler (MapsCleanly): what is left of ProcessEntry is the call.
  MappingParams params(&mapped, 0, event);
  for (std::size_t index = 0; index < std::size(kElements); ++index) {
    const ElementSlot& element = kElements[index];
    const OutputMapEntry& entry = *m_elementEntries[index];
    if (!onlyClassified || m_classifierReads[index]) {
      switch (m_elementSteps[index]) {
        case ElementStep::kConstant:
          *params.value = m_elementConstants[index];
          break;
        case ElementStep::kIPAddress:
          *params.value = addressValue(event->*element.text);
          break;
        case ElementStep::kHash:
          *params.value = static_cast<double>(hashString(event->*element.text));
          break;
        case ElementStep::kSmooth:
          *params.value = smoothValue(event->*element.number, m_elementFactors[index]);
          break;
        case ElementStep::kNumber:
          *params.value = static_cast<double>(event->*element.number);
          break;
        case ElementStep::kCall: {
          const std::int32_t written =
              entry.handler(*this, element.name, dataOf(element, event), params);
          check_error(written == entry.width, E_UNEXPECTED);
          break;
        }
      }
    }
    params.Advance(entry.width);
  }
}

void CEventMapper::ResolveSteps() {
  m_mapsCleanly = m_dimension > 0;
  std::int32_t position = 0;
  for (std::size_t i = 0; i < std::size(kElements); ++i) {
    const OutputMapEntry* entry = m_elementEntries[i];
    m_elementSteps[i] = ElementStep::kCall;
    m_elementConstants[i] = 0;
    m_elementFactors[i] = kDefaultSmoothFactor;
    if (!MapsCleanly(entry, position)) {
      m_mapsCleanly = false;
      break;
    }
    position += entry->width;
    const Kind kind = kElements[i].kind;
    if (entry->handler == &IPAddress || entry->handler == &Hash) {
      if (kind == Kind::kEmpty) {
        m_elementSteps[i] = ElementStep::kConstant;
        m_elementConstants[i] = entry->handler == &Hash
                                    ? static_cast<double>(hashString(kEmptyText))
                                    : addressValue(kEmptyText);
      } else if (kind == Kind::kText) {
        m_elementSteps[i] = entry->handler == &Hash ? ElementStep::kHash : ElementStep::kIPAddress;
      }
    } else if (kind == Kind::kNumber && entry->handler == &DefaultDW) {
      m_elementSteps[i] = ElementStep::kNumber;
    } else if (kind == Kind::kNumber && entry->handler == &Smooth) {
      // A factor of 0 would divide by zero: it reads as the default.
      m_elementSteps[i] = ElementStep::kSmooth;
      if (m_elementSmoothFactors[i] != 0) m_elementFactors[i] = m_elementSmoothFactors[i];
    }
  }
}

void CEventMapper::Process(std::u16string_view name, ProcData data, MappingParams& params,
                           std::int32_t& position) const {
  checkParams(params);
  const auto entry = m_outputMap.find(qm::AsciiToLower(name));
  ProcessEntry(entry == m_outputMap.end() ? nullptr : &entry->second, name, data, params, position);
}

void CEventMapper::ProcessEntry(const OutputMapEntry* entry, std::u16string_view name,
                                ProcData data, MappingParams& params,
                                std::int32_t& position) const {
  // The handler checks `params` itself.
  check_error(entry != nullptr, E_UNEXPECTED);
  check_error(entry->handler != nullptr, E_UNEXPECTED);
  // The method sub-vector is as wide as the verb dictionary; refuse before
  // writing when the document's width disagrees.
  check_error(
      entry->handler != &SubVector || entry->width == static_cast<std::int32_t>(m_verbs.size()),
      E_UNEXPECTED);
  // Never write past the vector, whatever the document's widths say.
  check_error(entry->width >= 0 && position + entry->width <= m_dimension, E_UNEXPECTED);
  const std::int32_t written = entry->handler(*this, name, data, params);
  check_error(written == entry->width, E_UNEXPECTED);
  position += entry->width;
}

void CEventMapper::ResolveElements() {
  m_verbIndex.clear();
  m_verbLengths.clear();
  m_verbNames.clear();
  for (const auto& entry : m_verbs) m_verbNames.push_back(qm::Utf16ToUtf8(entry.first));
  std::int32_t slot = 0;
  std::size_t longest = 0;
  for (const auto& entry : m_verbs) {
    const std::string_view name = m_verbNames[static_cast<std::size_t>(slot)];
    const bool earlier = std::any_of(m_verbIndex.begin(), m_verbIndex.end(),
                                     [&](const VerbEntry& e) { return sameNoCase(e.name, name); });
    if (!earlier) m_verbIndex.push_back(VerbEntry{name, slot, &entry.second});
    longest = std::max(longest, name.size());
    ++slot;
  }
  std::stable_sort(m_verbIndex.begin(), m_verbIndex.end(),
                   [](const VerbEntry& a, const VerbEntry& b) { return a.name.size() < b.name.size(); });
  m_verbLengths.assign(longest + 2, 0);
  for (std::size_t n = 0, i = 0; n < m_verbLengths.size(); ++n) {
    while (i < m_verbIndex.size() && m_verbIndex[i].name.size() < n) ++i;
    m_verbLengths[n] = static_cast<std::uint32_t>(i);
  }
  const auto unknown = m_verbs.find(u"Unknown");
  m_unknownVerb = unknown == m_verbs.end() ? nullptr : &unknown->second;
  for (std::size_t i = 0; i < std::size(kElements); ++i) {
    const auto entry = m_outputMap.find(qm::AsciiToLower(std::u16string(kElements[i].name)));
    m_elementEntries[i] = entry == m_outputMap.end() ? nullptr : &entry->second;
    const auto smooth = m_smoothFactors.find(kElements[i].name);
    m_elementSmoothFactors[i] = smooth == m_smoothFactors.end() ? 0 : smooth->second;
  }
  ResolveClassifierReads();
  ResolveSteps();
}

bool CEventMapper::MapsCleanly(const OutputMapEntry* entry, std::int32_t position) const {
  // The checks of MapInto, ProcessEntry and the handlers that depend on the
  // document alone; each handler writes exactly its entry's width.
  if (entry == nullptr || entry->handler == nullptr) return false;
  if (position < 0 || entry->width < 0 || position + entry->width > m_dimension) return false;
  if (entry->handler == &SubVector) {
    return !m_verbs.empty() && entry->width == static_cast<std::int32_t>(m_verbs.size());
  }
  if (entry->handler == &Rollup && m_rollupMaxlen == 0) return false;
  return entry->width == 1;
}

void CEventMapper::ResolveClassifierReads() {
  const ClassifierInfo& table = *m_classifiers;
  std::int32_t position = 0;
  for (std::size_t i = 0; i < std::size(kElements); ++i) {
    const OutputMapEntry* entry = m_elementEntries[i];
    bool reads = !MapsCleanly(entry, position);
    if (!reads && m_useHeuristicsFirst) {
      const std::int32_t end = position + entry->width;
      for (std::int32_t r = 0; r < table.count && r < ClassifierInfo::kMaxElements; ++r) {
        const ClassifierElement& rule = table.elements[r];
        if (rule.start < end && position < rule.end) reads = true;
      }
    }
    m_classifierReads[i] = reads;
    if (entry == nullptr) {
      // The mapping stops here with an error: the rest is never reached.
      for (std::size_t j = i + 1; j < std::size(kElements); ++j) m_classifierReads[j] = true;
      break;
    }
    position += entry->width;
  }
}

std::int32_t CEventMapper::GetMappedEventData(const MappedEvent* event, const std::u16string& name,
                                              double* out) const {
  check_error(event != nullptr && out != nullptr, E_POINTER);
  const auto entry = m_outputMap.find(qm::AsciiToLower(name));
  if (entry == m_outputMap.end()) return 0;
  const OutputMapEntry& e = entry->second;
  check_error(e.start >= 0 && e.start + e.width <= event->Dimension, E_UNEXPECTED);
  for (std::int32_t i = 0; i < e.width; ++i) out[i] = event->Values[e.start + i];
  return e.width;
}

std::int32_t CEventMapper::IPAddress(const CEventMapper&, std::u16string_view, ProcData data,
                                     MappingParams& params) {
  checkParams(params);
  check_error(data.text != nullptr, E_POINTER);
  *params.value = addressValue(*data.text);
  return 1;
}

std::int32_t CEventMapper::Hash(const CEventMapper&, std::u16string_view, ProcData data,
                                MappingParams& params) {
  checkParams(params);
  check_error(data.text != nullptr, E_POINTER);
  *params.value = static_cast<double>(hashString(*data.text));
  return 1;
}

std::int32_t CEventMapper::Smooth(const CEventMapper& mapper, std::u16string_view name,
                                  ProcData data, MappingParams& params) {
  checkParams(params);
  std::int32_t factor = kDefaultSmoothFactor;
  // A factor of 0 would divide by zero: it reads as the default.
  if (const int index = elementIndexOf(name); index >= 0) {
    if (mapper.m_elementSmoothFactors[index] != 0) factor = mapper.m_elementSmoothFactors[index];
  } else if (const auto found = mapper.m_smoothFactors.find(name);
             found != mapper.m_smoothFactors.end() && found->second != 0) {
    factor = found->second;
  }
  *params.value = smoothValue(data.number, factor);
  return 1;
}

std::int32_t CEventMapper::DefaultDW(const CEventMapper&, std::u16string_view, ProcData data,
                                     MappingParams& params) {
  checkParams(params);
  *params.value = static_cast<double>(data.number);
  return 1;
}

std::int32_t CEventMapper::SubVector(const CEventMapper& mapper, std::u16string_view, ProcData data,
                                     MappingParams& params) {
  checkParams(params);
  const std::int32_t n = static_cast<std::int32_t>(mapper.m_verbs.size());
  check_error(n >= 1, E_UNEXPECTED);
  check_error(data.text != nullptr, E_POINTER);

  const VerbsInfo* chosen = nullptr;
  std::string_view ruleText = "Unknown";
  std::int32_t slot = n - 1;
  if (const VerbEntry* found = mapper.FindVerb(*data.text)) {
    slot = found->slot;
    chosen = found->info;
    ruleText = found->name;
  }
  if (chosen == nullptr) chosen = mapper.m_unknownVerb;

  params.NoteTexts(slot);
  params.value[slot] = chosen ? static_cast<double>(chosen->weight) : 65535.0;
  params.notify[slot] = (chosen && chosen->notify) ? 1 : 0;
  params.autoBlockIp[slot] = (chosen && chosen->autoBlock) ? 1 : 0;
  if (chosen != nullptr) {
    params.releaseHours[slot] = chosen->releaseHours;
  } else {
    params.releaseHours[slot].clear();
  }
  params.ruleText[slot] = ruleText;
  params.descriptionId[slot] = chosen ? chosen->descriptionId : 0;
  return n;
}

std::int32_t CEventMapper::RollupWithPenalty(const CEventMapper& mapper, std::u16string_view name,
                                             ProcData data, MappingParams& params) {
  checkParams(params);
  const LoweredText text(data.text ? *data.text : kEmptyText,
                         std::integral_constant<HashOf, HashOf::kLowered>{});
  const std::string_view lowered = text.View();
  std::int32_t v = static_cast<std::int32_t>(text.Hash());
  // Sums wrap like the 32-bit arithmetic they model.
  const auto add = [&v](std::int32_t w) {
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(w));
  };
  const bool target = isElement(name, kTargetIndex);
  const bool header = !target && isElement(name, kHeaderIndex);
  const FS_ForbiddenTokens& right = target ? mapper.m_targetRight : mapper.m_headerRight;
  const FS_ForbiddenTokens& anywhere = target ? mapper.m_targetAnywhere : mapper.m_headerAnywhere;
  if (target || header) {
    add(right.MatchRight(lowered, params, target));
    add(anywhere.MatchAnywhere(lowered, params, target));
  }
  *params.value = static_cast<double>(v);
  return 1;
}

std::int32_t CEventMapper::Rollup(const CEventMapper& mapper, std::u16string_view name,
                                  ProcData data, MappingParams& params) {
  checkParams(params);
  check_error(data.text != nullptr, E_POINTER);
  check_error(mapper.m_rollupMaxlen != 0, E_UNEXPECTED);
  const std::string& text = *data.text;
  const bool over =
      text.size() > static_cast<std::size_t>(static_cast<std::uint32_t>(mapper.m_rollupMaxlen));
  const LoweredText lowered(text, std::integral_constant<HashOf, HashOf::kOriginal>{});
  std::uint32_t v =
      lowered.Hash() + static_cast<std::uint32_t>(mapper.m_rollupFactor) * (over ? 1u : 0u);
  params.NoteTexts();
  *params.notify = mapper.m_rollupNotify;
  *params.autoBlockIp = mapper.m_rollupAutoBlock;
  *params.releaseHours = mapper.m_rollupReleaseHours;
  if (!mapper.m_rollupEnable) v = 0;
  v += static_cast<std::uint32_t>(
      mapper.m_parameters.MatchParameters(lowered.View(), params, isElement(name, kParametersIndex)));
  *params.value = static_cast<double>(static_cast<std::int32_t>(v));
  if (mapper.m_rollupEnable && over) {
    *params.descriptionId = 0;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "max len=%d", mapper.m_rollupMaxlen);
    *params.ruleText = buffer;
  }
  return 1;
}

bool CEventMapper::Classify(MappedEvent* event, const char* clientAddress, bool& excluded) const {
  return ClassifyAt(event, clientAddress, nullptr, excluded);
}

bool CEventMapper::ClassifyAt(MappedEvent* event, const char* clientAddress,
                              const std::uint32_t* parsedAddress, bool& excluded) const {
  excluded = true;
  try {
    check_error(event != nullptr && clientAddress != nullptr, E_POINTER);
    const ClassifierInfo& table = *m_classifiers;
    check_error(table.count >= 0 && table.count < m_dimension && table.count <= 127, E_UNEXPECTED);
    // Once for every rule.
    const std::uint32_t address = parsedAddress ? *parsedAddress : toAddress(clientAddress);
    // Rules mostly share one exclude set: its answer is looked up once.
    const ASHelper* lastSet = nullptr;
    bool inLastSet = false;
    for (std::int32_t i = 0; i < table.count; ++i) {
      const ClassifierElement& rule = table.elements[i];
      if (rule.excludeSet != nullptr) {
        if (rule.excludeSet != lastSet) {
          lastSet = rule.excludeSet;
          inLastSet = lastSet->isAddressInRange(address, nullptr);
        }
        if (inLastSet) continue;
      }
      excluded = false;
      check_error(rule.start >= 0 && rule.end <= m_dimension && rule.end <= event->Dimension,
                  E_UNEXPECTED);
      for (std::int32_t j = rule.start; j < rule.end; ++j) {
        if (!(event->Values[j] >= static_cast<double>(rule.threshold))) continue;
        event->Notify = event->PosNotify[j];
        event->AutoBlockIp = event->PosAutoBlockIp[j];
        event->ReleaseHours = event->PosReleaseHours[j];
        const auto name = m_positionNames.find(rule.start);
        if (name != m_positionNames.end()) {
          event->RuleElement = name->second == "operation" ? "HTTP Method" : name->second;
        }
        event->RuleText = event->PosRuleText[j];
        event->DescriptionId = event->PosDescriptionId[j];
        QM_LOG_DEBUG("* Classified Event details: pos=%d, '%s', %d, %s", j, event->RuleText.c_str(),
                     event->DescriptionId, event->RuleElement.c_str());
        return true;
      }
    }
    return false;
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "CEventMapper::Classify(%#lx, %s): failed, non-com error",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(event)),
                      clientAddress ? clientAddress : "(null)");
    throw;
  }
}

}  // namespace EventMapper
