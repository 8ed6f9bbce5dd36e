// Parsing a pattern into a tree and compiling the tree into the matcher's
// instructions.
#include "platform/regex/regex.h"

#include <algorithm>
#include <new>
#include <string>

#include "platform/regex/internal/program.h"

namespace qm::regex {
namespace {

using internal::AltFirst;
using internal::AltTable;
using internal::CharSet;
using internal::Inst;
using internal::Op;
using internal::Program;

constexpr uint32_t kNone = UINT32_MAX;

enum class Kind : uint8_t {
  kChar,
  kAny,
  kClass,
  kSeq,
  kAlt,
  kRepeat,
  kCapture,
  kNot,
  kBackref,
  kEnd
};

struct Node {
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  char16_t ch = 0;
  uint32_t index = 0;  // class index or group number
  uint8_t min = 0;     // repeats: 0 or 1
  bool unbounded = false;
  bool greedy = true;
  bool nullable = false;
  std::vector<uint32_t> kids;
};

// The code units a part of the pattern can start with.
struct FirstUnits {
  bool any = false;
  std::bitset<65536> units;
  void Clear() {
    any = false;
    units.reset();
  }
};

class Parser {
 public:
  Parser(std::u16string_view text, bool caseSensitive)
      : text_(text), caseSensitive_(caseSensitive) {
    if (!caseSensitive) {
      for (auto& c : text_) c = internal::Fold(c);
    }
  }

  // Parses the whole pattern; the tree's root on success.
  uint32_t Parse() {
    if (!text_.empty() && text_[0] == u'^') {
      anchored_ = true;
      pos_ = 1;
    }
    uint32_t root = ParseAlt();
    if (root == kNone) return kNone;
    if (pos_ < text_.size()) {
      // A ")" or "}" that closes nothing.
      return Fail(ParseError::kInvalidInput);
    }
    return root;
  }

  ParseError error() const { return error_; }
  size_t offset() const { return errorPos_; }
  bool anchored() const { return anchored_; }
  uint32_t groupCount() const { return static_cast<uint32_t>(groupClosed_.size()); }
  const std::vector<Node>& nodes() const { return nodes_; }
  std::vector<CharSet>& classes() { return classes_; }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char16_t Peek() const { return text_[pos_]; }

  uint32_t Fail(ParseError e) {
    if (error_ == ParseError::kOk) {
      error_ = e;
      errorPos_ = pos_;
    }
    return kNone;
  }

  uint32_t Add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  uint32_t AddLeaf(Kind k, char16_t ch = 0, uint32_t index = 0) {
    Node n{k};
    n.ch = ch;
    n.index = index;
    n.nullable = (k == Kind::kEnd);
    return Add(std::move(n));
  }

  uint32_t AddRepeat(uint32_t child, uint8_t min, bool unbounded, bool greedy) {
    Node n(Kind::kRepeat);
    n.min = min;
    n.unbounded = unbounded;
    n.greedy = greedy;
    n.nullable = min == 0 || nodes_[child].nullable;
    n.kids.push_back(child);
    return Add(std::move(n));
  }

  bool Enter() {
    if (++depth_ > kMaxNesting) {
      Fail(ParseError::kOutOfMemory);
      return false;
    }
    return true;
  }

  uint32_t ParseAlt() {
    if (!Enter()) return kNone;
    std::vector<uint32_t> alts;
    for (;;) {
      uint32_t seq = ParseSeq();
      if (seq == kNone) return kNone;
      alts.push_back(seq);
      if (AtEnd() || Peek() != u'|') break;
      ++pos_;
    }
    --depth_;
    if (alts.size() == 1) return alts[0];
    Node n(Kind::kAlt);
    n.nullable =
        std::any_of(alts.begin(), alts.end(), [&](uint32_t k) { return nodes_[k].nullable; });
    n.kids = std::move(alts);
    return Add(std::move(n));
  }

  uint32_t ParseSeq() {
    Node n(Kind::kSeq);
    n.nullable = true;
    while (!AtEnd()) {
      char16_t c = Peek();
      if (c == u'|' || c == u')' || c == u'}') break;
      uint32_t item = ParseQuantified();
      if (item == kNone) return kNone;
      n.nullable = n.nullable && nodes_[item].nullable;
      n.kids.push_back(item);
    }
    if (n.kids.size() == 1) return n.kids[0];
    return Add(std::move(n));
  }

  static bool IsRepeat(char16_t c) { return c == u'*' || c == u'+' || c == u'?'; }

  uint32_t ParseQuantified() {
    uint32_t atom;
    int entered = 0;
    if (Peek() == u'!') {
      ++pos_;
      if (AtEnd()) return Fail(ParseError::kInvalidInput);
      char16_t c = Peek();
      if (c == u'|' || c == u')' || c == u'}' || IsRepeat(c))
        return Fail(ParseError::kInvalidInput);
      if (!Enter()) return kNone;
      uint32_t body = ParseQuantified();
      --depth_;
      if (body == kNone) return kNone;
      Node n(Kind::kNot);
      n.nullable = true;
      n.kids.push_back(body);
      return Add(std::move(n));
    }
    atom = ParseAtom();
    if (atom == kNone) return kNone;
    while (!AtEnd() && IsRepeat(Peek())) {
      char16_t op = Peek();
      ++pos_;
      bool greedy = true;
      if (!AtEnd() && Peek() == u'?') {
        greedy = false;
        ++pos_;
      }
      if (op != u'?' && nodes_[atom].nullable) return Fail(ParseError::kEmptyRepeatOp);
      if (!Enter()) return kNone;
      ++entered;
      atom = AddRepeat(atom, op == u'+' ? 1 : 0, op != u'?', greedy);
    }
    depth_ -= entered;
    return atom;
  }

  uint32_t ParseAtom() {
    char16_t c = Peek();
    switch (c) {
      case u'(': {
        ++pos_;
        uint32_t inner = ParseAlt();
        if (inner == kNone) return kNone;
        if (AtEnd() || Peek() != u')') return Fail(ParseError::kParenExpected);
        ++pos_;
        return inner;
      }
      case u'{': {
        ++pos_;
        uint32_t group = groupCount();
        groupClosed_.push_back(false);
        groupNullable_.push_back(true);
        uint32_t inner = ParseAlt();
        if (inner == kNone) return kNone;
        if (AtEnd() || Peek() != u'}') return Fail(ParseError::kBraceExpected);
        ++pos_;
        groupClosed_[group] = true;
        groupNullable_[group] = nodes_[inner].nullable;
        Node n(Kind::kCapture);
        n.index = group;
        n.nullable = nodes_[inner].nullable;
        n.kids.push_back(inner);
        return Add(std::move(n));
      }
      case u'[':
        return ParseClass();
      case u'.':
        ++pos_;
        return AddLeaf(Kind::kAny);
      case u'\\':
        return ParseEscape();
      case u'*':
      case u'+':
      case u'?':
        return Fail(ParseError::kInvalidInput);
      case u'$':
        ++pos_;
        return AtEnd() ? AddLeaf(Kind::kEnd) : AddLeaf(Kind::kChar, c);
      default:
        ++pos_;
        return AddLeaf(Kind::kChar, c);
    }
  }

  uint32_t AddClass(std::vector<std::pair<char16_t, char16_t>> ranges, bool negated) {
    CharSet set;
    set.negated = negated;
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [lo, hi] : ranges) {
      for (uint32_t u = lo; u <= hi && u < 128; ++u) set.ascii[u >> 6] |= uint64_t{1} << (u & 63);
      if (hi >= 128) {
        char16_t from = std::max<char16_t>(lo, 128);
        if (!set.wide.empty() && from <= set.wide.back().second + 1u) {
          set.wide.back().second = std::max(set.wide.back().second, hi);
        } else {
          set.wide.emplace_back(from, hi);
        }
      }
    }
    if (negated) {
      set.ascii[0] = ~set.ascii[0];
      set.ascii[1] = ~set.ascii[1];
    }
    classes_.push_back(std::move(set));
    return AddLeaf(Kind::kClass, 0, static_cast<uint32_t>(classes_.size() - 1));
  }

  uint32_t ParseClass() {
    ++pos_;  // "["
    bool negated = false;
    if (!AtEnd() && Peek() == u'^') {
      negated = true;
      ++pos_;
    }
    std::vector<std::pair<char16_t, char16_t>> ranges;
    for (;;) {
      if (AtEnd()) return Fail(ParseError::kBracketExpected);
      char16_t c = Peek();
      if (c == u']') {
        if (ranges.empty()) return Fail(ParseError::kEmptyRange);
        ++pos_;
        break;
      }
      if (c == u'\\') {
        ++pos_;
        if (AtEnd()) return Fail(ParseError::kBracketExpected);
      }
      char16_t lo = text_[pos_++];
      char16_t hi = lo;
      if (pos_ + 1 < text_.size() && Peek() == u'-' && text_[pos_ + 1] != u']') {
        ++pos_;
        if (Peek() == u'\\') {
          ++pos_;
          if (AtEnd()) return Fail(ParseError::kBracketExpected);
        }
        hi = text_[pos_++];
        if (hi < lo) return Fail(ParseError::kInvalidRange);
      }
      ranges.emplace_back(lo, hi);
    }
    return AddClass(std::move(ranges), negated);
  }

  uint32_t Letters() { return AddClass({{u'a', u'z'}, {u'A', u'Z'}}, false); }
  uint32_t Digits() { return AddClass({{u'0', u'9'}}, false); }

  uint32_t Sequence(std::vector<uint32_t> kids) {
    Node n(Kind::kSeq);
    n.nullable = false;
    n.kids = std::move(kids);
    return Add(std::move(n));
  }

  uint32_t Alternatives(std::vector<uint32_t> kids) {
    Node n(Kind::kAlt);
    n.nullable = false;
    n.kids = std::move(kids);
    return Add(std::move(n));
  }

  // A quoted text: the quote, anything but that quote, the quote.
  uint32_t Quoted(char16_t q) {
    uint32_t open = AddLeaf(Kind::kChar, q);
    uint32_t body = AddRepeat(AddClass({{q, q}}, true), 0, true, true);
    uint32_t close = AddLeaf(Kind::kChar, q);
    return Sequence({open, body, close});
  }

  uint32_t ParseEscape() {
    ++pos_;  // "\"
    if (AtEnd()) return Fail(ParseError::kInvalidInput);
    char16_t c = text_[pos_++];
    if (c >= u'0' && c <= u'9') {
      uint32_t group = c - u'0';
      if (group >= groupCount()) {
        --pos_;
        return Fail(ParseError::kInvalidGroup);
      }
      uint32_t n = AddLeaf(Kind::kBackref, 0, group);
      nodes_[n].nullable = groupClosed_[group] ? groupNullable_[group] : true;
      return n;
    }
    switch (c) {
      case u'a':
        return AddClass({{u'a', u'z'}, {u'A', u'Z'}, {u'0', u'9'}}, false);
      case u'b':
        return AddClass({{u' ', u' '}, {u'\t', u'\t'}}, false);
      case u'c':
        return Letters();
      case u'd':
        return Digits();
      case u'h':
        return AddClass({{u'0', u'9'}, {u'a', u'f'}, {u'A', u'F'}}, false);
      case u'n': {
        uint32_t crlf = Sequence({AddLeaf(Kind::kChar, u'\r'), AddLeaf(Kind::kChar, u'\n')});
        return Alternatives({crlf, AddLeaf(Kind::kChar, u'\r'), AddLeaf(Kind::kChar, u'\n')});
      }
      case u'q':
        return Alternatives({Quoted(u'"'), Quoted(u'\'')});
      case u'w':
        return AddRepeat(Letters(), 1, true, true);
      case u'z':
        return AddRepeat(Digits(), 1, true, true);
      default:
        return AddLeaf(Kind::kChar, c);
    }
  }

  std::u16string text_;
  bool caseSensitive_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool anchored_ = false;
  ParseError error_ = ParseError::kOk;
  size_t errorPos_ = 0;
  std::vector<Node> nodes_;
  std::vector<CharSet> classes_;
  std::vector<bool> groupClosed_;
  std::vector<bool> groupNullable_;
};

class Compiler {
 public:
  Compiler(const std::vector<Node>& nodes, Program& program) : nodes_(nodes), p_(program) {}

  void Emit(uint32_t id) {
    const Node& n = nodes_[id];
    switch (n.kind) {
      case Kind::kChar:
        Put(Op::kChar, n.ch);
        break;
      case Kind::kAny:
        Put(Op::kAny);
        break;
      case Kind::kClass:
        Put(Op::kClass, n.index);
        break;
      case Kind::kEnd:
        Put(Op::kEnd);
        break;
      case Kind::kBackref:
        p_.hasBackref = true;
        Put(Op::kBackref, n.index);
        break;
      case Kind::kSeq:
        for (uint32_t k : n.kids) Emit(k);
        break;
      case Kind::kCapture:
        Put(Op::kSave, 2 * n.index);
        Emit(n.kids[0]);
        Put(Op::kSave, 2 * n.index + 1);
        break;
      case Kind::kNot: {
        uint32_t begin = Put(Op::kNotBegin);
        Emit(n.kids[0]);
        Put(Op::kNotMatched);
        p_.code[begin].a = Here();
        break;
      }
      case Kind::kAlt:
        EmitAlt(n);
        break;
      case Kind::kRepeat:
        EmitRepeat(n);
        break;
    }
  }

  uint32_t Put(Op op, uint32_t a = 0, uint32_t b = 0) {
    p_.code.push_back(Inst{op, a, b});
    return Here() - 1;
  }
  uint32_t Here() const { return static_cast<uint32_t>(p_.code.size()); }

  // The units that can start a match of node id, added to out; answers
  // whether the node can match empty (then what follows it can start too).
  bool First(uint32_t id, FirstUnits& out) const {
    const Node& n = nodes_[id];
    switch (n.kind) {
      case Kind::kChar:
        out.units.set(n.ch);
        return false;
      case Kind::kAny:
        out.any = true;
        return false;
      case Kind::kClass: {
        const CharSet& set = p_.classes[n.index];
        for (uint32_t u = 0; u < 128; ++u) {
          if ((set.ascii[u >> 6] >> (u & 63)) & 1) out.units.set(u);
        }
        if (!set.negated) {
          for (const auto& [lo, hi] : set.wide) {
            for (uint32_t u = lo; u <= hi; ++u) out.units.set(u);
          }
        } else {
          auto wide = std::make_unique<std::bitset<65536>>();
          wide->set();
          for (uint32_t u = 0; u < 128; ++u) wide->reset(u);
          for (const auto& [lo, hi] : set.wide) {
            for (uint32_t u = lo; u <= hi; ++u) wide->reset(u);
          }
          out.units |= *wide;
        }
        return false;
      }
      case Kind::kEnd:
      case Kind::kNot:
        return true;
      case Kind::kBackref:
        out.any = true;
        return true;
      case Kind::kCapture:
        return First(n.kids[0], out);
      case Kind::kRepeat:
        First(n.kids[0], out);
        return n.nullable;
      case Kind::kSeq:
        for (uint32_t k : n.kids) {
          if (!First(k, out)) return false;
        }
        return true;
      case Kind::kAlt: {
        bool nullable = false;
        for (uint32_t k : n.kids) nullable = First(k, out) || nullable;
        return nullable;
      }
    }
    return true;
  }

 private:
  static bool SingleUnit(const Node& n) {
    return n.kind == Kind::kChar || n.kind == Kind::kAny || n.kind == Kind::kClass;
  }

  void EmitAlt(const Node& n) {
    uint32_t table = static_cast<uint32_t>(p_.alts.size());
    p_.alts.emplace_back();
    Put(Op::kAlt, table);
    std::vector<uint32_t> jumps;
    auto first = std::make_unique<FirstUnits>();
    for (size_t i = 0; i < n.kids.size(); ++i) {
      AltFirst f;
      first->Clear();
      bool nullable = First(n.kids[i], *first);
      if (nullable || first->any) {
        f.ascii = {~uint64_t{0}, ~uint64_t{0}};
        f.wide = true;
      } else {
        for (uint32_t u = 0; u < 128; ++u) {
          if (first->units[u]) f.ascii[u >> 6] |= uint64_t{1} << (u & 63);
        }
        f.wide = (first->units >> 128).any();
      }
      uint32_t target = Here();
      Emit(n.kids[i]);
      if (i + 1 < n.kids.size()) jumps.push_back(Put(Op::kJump));
      AltTable& t = p_.alts[table];
      t.targets.push_back(target);
      t.firsts.push_back(f);
      t.nullable.push_back(nullable);
    }
    for (uint32_t j : jumps) p_.code[j].a = Here();
  }

  void EmitRepeat(const Node& n) {
    const Node& child = nodes_[n.kids[0]];
    if (n.unbounded && SingleUnit(child)) {
      uint32_t run = Put(n.greedy ? Op::kRunGreedy : Op::kRunLazy, n.min);
      Emit(n.kids[0]);
      p_.code[run].b = Here();
      p_.code[run].c = ++p_.memoCount;
      return;
    }
    if (n.unbounded && n.min == 0) {
      // L: split body, E; body; jump L; E:
      uint32_t loop = Put(Op::kSplit);
      Emit(n.kids[0]);
      Put(Op::kJump, loop);
      uint32_t exit = Here();
      p_.code[loop].a = n.greedy ? loop + 1 : exit;
      p_.code[loop].b = n.greedy ? exit : loop + 1;
      return;
    }
    if (n.unbounded) {
      // L: body; split L, E; E:
      uint32_t loop = Here();
      Emit(n.kids[0]);
      uint32_t split = Put(Op::kSplit);
      uint32_t exit = Here();
      p_.code[split].a = n.greedy ? loop : exit;
      p_.code[split].b = n.greedy ? exit : loop;
      return;
    }
    // Optional: split body, E; body; E:
    uint32_t split = Put(Op::kSplit);
    Emit(n.kids[0]);
    uint32_t exit = Here();
    p_.code[split].a = n.greedy ? split + 1 : exit;
    p_.code[split].b = n.greedy ? exit : split + 1;
  }

  const std::vector<Node>& nodes_;
  Program& p_;
};

}  // namespace

CompileResult Pattern::Compile(std::u16string_view pattern, bool caseSensitive) {
  CompileResult result;
  try {
    Parser parser(pattern, caseSensitive);
    uint32_t root = parser.Parse();
    if (root == kNone) {
      result.error = parser.error();
      result.offset = parser.offset();
      return result;
    }
    auto program = std::make_shared<Program>();
    program->caseSensitive = caseSensitive;
    program->anchored = parser.anchored();
    program->groupCount = parser.groupCount();
    program->classes = std::move(parser.classes());
    program->nullable = parser.nodes()[root].nullable;
    program->topLevelAlt = parser.nodes()[root].kind == Kind::kAlt;
    Compiler compiler(parser.nodes(), *program);
    compiler.Emit(root);
    compiler.Put(Op::kMatch);
    if (!program->nullable) {
      auto first = std::make_unique<FirstUnits>();
      compiler.First(root, *first);
      if (!first->any) program->first = std::make_unique<std::bitset<65536>>(first->units);
    }
    result.pattern.program_ = std::move(program);
  } catch (const std::bad_alloc&) {
    result.error = ParseError::kOutOfMemory;
  }
  return result;
}

}  // namespace qm::regex
