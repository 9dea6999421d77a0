// Bounded replacements of the library functions that loop in C. The pattern
// functions keep Lua 5.4's pattern language and results exactly; what they
// add is a step count, checked as they go. Lua raises errors with longjmp:
// nothing here may own an object with a destructor.

#include "bounded_library.h"

#include <lua.hpp>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "corvanta/agent/ptc/ptc.h"

namespace corvanta::agent::ptc {

namespace {

constexpr int kMaxCaptures = 32;
constexpr int kMaxMatchDepth = 200;
// Both marks are negative, so they cannot be confused with the length of a closed capture.
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;
constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

// The <cctype> functions need a value in the range of unsigned char; a plain char above 127 may be
// negative.
unsigned char uchar(char c) { return static_cast<unsigned char>(c); }

// State of one matching call. The pointers lead into Lua strings, which must stay on the stack or
// in upvalues while it is used. Entries of capture below level are in use, in the order their
// parentheses opened.
struct MatchState {
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  int matchdepth;
  unsigned char level;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
  std::uint64_t steps;        // of this call
  std::uint32_t until_check;  // steps left before the run is asked again
};

// One unit of work: past the call's limit an error, every kStepsPerCheck
// steps a look at the run (a stopped run ends here).
void charge(MatchState* ms, std::uint64_t n = 1) {
  // The limit itself is still allowed; the error comes with the first step beyond it.
  ms->steps += n;
  if (ms->steps > kMaxPatternSteps) {
    luaL_error(ms->L, "pattern step limit of %d exceeded", static_cast<int>(kMaxPatternSteps));
  }
  // Comparing before subtracting keeps the unsigned countdown from wrapping when n is larger than
  // what is left.
  if (n >= ms->until_check) {
    ms->until_check = kStepsPerCheck;
    check_library_work(ms->L);
  } else {
    ms->until_check -= static_cast<std::uint32_t>(n);
  }
}

const char* match(MatchState* ms, const char* s, const char* p);

int check_capture(MatchState* ms, int l) {
  // Turns the digit into an index, so '1' becomes 0 and '0' becomes -1, which is refused. A
  // capture still open is refused too, since it has no length yet.
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished) {
    return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  }
  return l;
}

int capture_to_close(MatchState* ms) {
  // Searches from the newest capture down, so parentheses close innermost first: in "(a(b))" the
  // first ')' closes index 1 and the second index 0. Position captures are skipped, as they are
  // never open.
  int level = ms->level;
  for (level--; level >= 0; level--) {
    if (ms->capture[level].len == kCapUnfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

const char* class_end(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      // The first character is consumed before the test for ']', so "[]]" is a set that contains
      // ']'.
      do {  // look for the closing ']'
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEsc && p < ms->p_end) p++;  // an escape such as '%]'
      } while (*p != ']');
      return p + 1;
    default: return p;
  }
}

// Any letter or sign that is not a class stands for itself, which is how "%." matches a plain dot.
bool match_class(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c) != 0; break;
    case 'c': res = std::iscntrl(c) != 0; break;
    case 'd': res = std::isdigit(c) != 0; break;
    case 'g': res = std::isgraph(c) != 0; break;
    case 'l': res = std::islower(c) != 0; break;
    case 'p': res = std::ispunct(c) != 0; break;
    case 's': res = std::isspace(c) != 0; break;
    case 'u': res = std::isupper(c) != 0; break;
    case 'w': res = std::isalnum(c) != 0; break;
    case 'x': res = std::isxdigit(c) != 0; break;
    default: return cl == c;
  }
  // An upper-case letter negates its class: "%D" accepts whatever "%d" does not.
  if (std::isupper(cl)) res = !res;
  return res;
}

// Here p is at the '[' and ec at the closing ']'. A hit returns sig and running out returns its
// opposite, so one loop serves both "[...]" and "[^...]".
bool match_bracket_class(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      // A range needs a character on both sides of the '-'. In "[a-z]" this compares against 'a'
      // and 'z', while in "[a-]" the '-' stands last and is an ordinary member.
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
  // The end of the subject matches no single item, which is what stops the repetition loops.
  if (s >= ms->src_end) return false;
  const int c = uchar(*s);
  switch (*p) {
    case '.': return true;
    case kEsc: return match_class(c, uchar(*(p + 1)));
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

const char* match_balance(MatchState* ms, const char* s, const char* p) {
  // Two delimiters must follow "%b", so p may be no later than the second-last pattern character.
  if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  const char b = *p;
  const char e = *(p + 1);
  int cont = 1;
  while (++s < ms->src_end) {
    charge(ms);
    // The closing delimiter is tested first, so when both are the same character the next one
    // closes. For "%b()" on "(a(b))c" the count goes 1, 2, 1, 0 and the result points at 'c'.
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// Counts how many characters the item at p can take, then gives them back one at a time until the
// rest of the pattern fits. For "a*ab" on "aaab" it takes three, fails to find "ab" there, and
// succeeds with two.
const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  while (single_match(ms, s + i, p, ep)) {
    charge(ms);
    i++;
  }
  // try the longest repetition first, then shorter ones
  while (i >= 0) {
    const char* res = match(ms, s + i, ep + 1);
    if (res != nullptr) return res;
    i--;
  }
  return nullptr;
}

// Tries the rest of the pattern first and takes one more character only when that fails. Each
// round is charged through match().
const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* res = match(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (!single_match(ms, s, p, ep)) return nullptr;
    s++;
  }
}

// Matches the rest of the pattern from inside the call, so that a failure can undo the capture
// before an earlier choice is tried again.
const char* start_capture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
  const int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = static_cast<unsigned char>(level + 1);
  const char* res = match(ms, s, p);
  // Frees the slot again, so the next attempt starts with the level it had before.
  if (res == nullptr) ms->level--;
  return res;
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
  const int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = match(ms, s, p);
  // Reopens the capture, so that another ')' reached after backtracking can close it at a
  // different place.
  if (res == nullptr) ms->capture[l].len = kCapUnfinished;
  return res;
}

const char* match_capture(MatchState* ms, const char* s, int l) {
  l = check_capture(ms, l);
  const auto len = static_cast<size_t>(ms->capture[l].len);
  charge(ms, len / 64);
  // The remaining length is compared first, so memcmp cannot read past the subject's end.
  if (static_cast<size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) return s + len;
  return nullptr;
}

// Returns the end of the match, or null when the pattern does not fit at s. Simple items advance s
// and p and jump back to init; only captures and repetitions recurse, which keeps the C stack use
// small for long plain patterns.
const char* match(MatchState* ms, const char* s, const char* p) {
  // Counts nested calls down from kMaxMatchDepth, so the 201st level raises the error instead of
  // using up the C stack.
  if (ms->matchdepth-- == 0) luaL_error(ms->L, "pattern too complex");
init:
  charge(ms);
  if (p != ms->p_end) {
    switch (*p) {
      case '(':
        if (*(p + 1) == ')')
          s = start_capture(ms, s, p + 2, kCapPosition);
        else
          s = start_capture(ms, s, p + 1, kCapUnfinished);
        break;
      case ')': s = end_capture(ms, s, p + 1); break;
      case '$':
        if (p + 1 != ms->p_end) goto dflt;  // not at the end: a plain '$'
        s = s == ms->src_end ? s : nullptr;
        break;
      case kEsc:
        switch (*(p + 1)) {
          case 'b':
            s = match_balance(ms, s, p + 2);
            if (s != nullptr) {
              // Steps over "%b" and its two delimiters.
              p += 4;
              goto init;
            }
            break;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
            const char* ep = class_end(ms, p);
            // The subject's start counts as preceded by a zero byte. src_init is the start of the
            // whole subject, so a search begun further in still sees the real previous character.
            // "%f[%w]" fits before the 'h' of "hello", because zero is not in the set and 'h' is.
            const char previous = s == ms->src_init ? '\0' : *(s - 1);
            // at the subject's end the string's terminating zero is read, as Lua does
            if (!match_bracket_class(uchar(previous), p, ep - 1) && match_bracket_class(uchar(*s), p, ep - 1)) {
              p = ep;
              goto init;
            }
            s = nullptr;
            break;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s != nullptr) {
              p += 2;
              goto init;
            }
            break;
          default: goto dflt;
        }
        break;
      default:
      dflt : {
        const char* ep = class_end(ms, p);
        if (!single_match(ms, s, p, ep)) {
          // With '*', '?' or '-' zero repetitions are enough, so the item is skipped and s stays.
          // When the item ends the pattern, ep points at the string's terminating zero, which is
          // no suffix.
          if (*ep == '*' || *ep == '?' || *ep == '-') {  // accepts no match
            p = ep + 1;
            goto init;
          }
          s = nullptr;
        } else {
          switch (*ep) {
            case '?': {
              // Tries with the optional character first; if the rest then fails, the loop goes on
              // without it.
              const char* res = match(ms, s + 1, ep + 1);
              if (res != nullptr) {
                s = res;
              } else {
                p = ep + 1;
                goto init;
              }
              break;
            }
            // The first required character has matched already, so the expansion starts one
            // further on.
            case '+': s = max_expand(ms, s + 1, p, ep); break;
            case '*': s = max_expand(ms, s, p, ep); break;
            case '-': s = min_expand(ms, s, p, ep); break;
            default:
              s++;
              p = ep;
              goto init;
          }
        }
        break;
      }
    }
  }
  // Balances the decrement at entry, so a later call with the same state starts at full depth
  // again.
  ms->matchdepth++;
  return s;
}

// A plain search; the bytes compared are the steps.
const char* find_plain(MatchState* ms, const char* s1, size_t l1, const char* s2, size_t l2) {
  // An empty needle is found at once, so string.find("abc", "") gives 1 and 0.
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  l2--;  // the first character is found by memchr
  // Leaves only the positions where the whole needle still fits, so the comparison below stays
  // inside the subject.
  l1 -= l2;
  const char* init;
  while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
    init++;
    size_t same = 0;
    while (same < l2 && init[same] == s2[1 + same]) same++;
    // Each candidate costs one step plus one for every 16 further bytes that agreed: 40 such bytes
    // cost 3.
    charge(ms, 1 + same / 16);
    if (same == l2) return init - 1;
    l1 -= static_cast<size_t>(init - s1);
    s1 = init;
  }
  return nullptr;
}

// Index 0 stands for the whole match when the pattern has no captures. For a position capture the
// integer is pushed on the Lua stack and the returned size is kCapPosition, so callers must cast
// it back to ptrdiff_t and look for that mark.
size_t get_one_capture(MatchState* ms, int i, const char* s, const char* e, const char** cap) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    *cap = s;  // the whole match
    return static_cast<size_t>(e - s);
  }
  const ptrdiff_t capl = ms->capture[i].len;
  *cap = ms->capture[i].init;
  if (capl == kCapUnfinished)
    luaL_error(ms->L, "unfinished capture");
  else if (capl == kCapPosition)
    lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
  return static_cast<size_t>(capl);
}

void push_one_capture(MatchState* ms, int i, const char* s, const char* e) {
  const char* cap;
  const auto l = static_cast<ptrdiff_t>(get_one_capture(ms, i, s, e, &cap));
  if (l != kCapPosition) lua_pushlstring(ms->L, cap, static_cast<size_t>(l));
}

int push_captures(MatchState* ms, const char* s, const char* e) {
  // A null s means the caller wants no whole-match value: string.find has already pushed the
  // positions and adds only real captures.
  const int levels = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
  luaL_checkstack(ms->L, levels, "too many captures");
  for (int i = 0; i < levels; i++) push_one_capture(ms, i, s, e);
  return levels;
}

// strpbrk stops at a zero byte, so the pattern is searched piece by piece: in "a\0%d" the first
// round sees "a" and the second finds the '%'.
bool no_specials(const char* p, size_t l) {
  size_t upto = 0;
  do {
    if (std::strpbrk(p + upto, kSpecials) != nullptr) return false;
    upto += std::strlen(p + upto) + 1;  // past a zero inside the pattern
  } while (upto <= l);
  return true;
}

void prepare(MatchState* ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp) {
  ms->L = L;
  ms->matchdepth = kMaxMatchDepth;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->level = 0;
  ms->steps = 0;
  ms->until_check = kStepsPerCheck;
}

// Gives a position counted from 1. With length 5, -1 becomes 5, while 0 and -10 both become 1. A
// position past the end is returned as it is, and callers deal with it.
size_t relative_start(lua_Integer pos, size_t len) {
  if (pos > 0) return static_cast<size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<size_t>(pos) + 1;
}

int find_aux(lua_State* L, bool find) {
  size_t ls = 0;
  size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const size_t init = relative_start(luaL_optinteger(L, 3, 1), ls) - 1;
  // A start just past the last character is allowed, since an empty match can still succeed there.
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  MatchState ms;
  // Without special characters the pattern is plain text, so the simple search gives the same
  // answer with less work.
  if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
    prepare(&ms, L, s, ls, p, lp);
    const char* s2 = find_plain(&ms, s + init, ls - init, p, lp);
    if (s2 != nullptr) {
      lua_pushinteger(L, (s2 - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + static_cast<ptrdiff_t>(lp)));
      return 2;
    }
  } else {
    const char* s1 = s + init;
    const bool anchor = *p == '^';
    // Pointer and length move together, so p_end stays at the real end of the pattern.
    if (anchor) {
      p++;
      lp--;
    }
    prepare(&ms, L, s, ls, p, lp);
    // The steps are not reset between starting points, so the limit covers the whole search. The
    // last attempt is at src_end itself, where patterns such as "$" can match.
    do {
      ms.level = 0;
      const char* res = match(&ms, s1, p);
      if (res != nullptr) {
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          lua_pushinteger(L, res - s);
          // The 2 counts the start and end positions pushed just before.
          return push_captures(&ms, nullptr, nullptr) + 2;
        }
        return push_captures(&ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  luaL_pushfail(L);
  return 1;
}

int str_find(lua_State* L) { return find_aux(L, true); }
int str_match(lua_State* L) { return find_aux(L, false); }

struct GMatchState {
  const char* src;
  const char* p;
  const char* lastmatch;
  MatchState ms;
};

int gmatch_step(lua_State* L) {
  auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  // The iterator may be called from another coroutine than the one that made it, so errors and
  // results must go to the current state. until_check is left as it is, so many short iterations
  // still add up to a regular check.
  gm->ms.L = L;
  gm->ms.steps = 0;  // each step of the loop is a call of its own
  for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
    gm->ms.level = 0;
    const char* e = match(&gm->ms, src, gm->p);
    // A match ending where the last one ended is skipped, which keeps an empty match from
    // repeating forever. "a*" on "baa" gives "" and then "aa", and the empty match at the end is
    // dropped.
    if (e != nullptr && e != gm->lastmatch) {
      gm->src = gm->lastmatch = e;
      return push_captures(&gm->ms, src, e);
    }
  }
  return 0;
}

int str_gmatch(lua_State* L) {
  size_t ls = 0;
  size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  size_t init = relative_start(luaL_optinteger(L, 3, 1), ls) - 1;
  lua_settop(L, 2);  // the subject and pattern stay alive as upvalues
  // The state lives in a userdata because it must outlast this call. It becomes the third upvalue,
  // after subject and pattern, which is where gmatch_step looks for it.
  auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
  // One past src_end makes the loop in gmatch_step end before its first attempt.
  if (init > ls) init = ls + 1;  // starts past the end: no match
  prepare(&gm->ms, L, s, ls, p, lp);
  gm->src = s + init;
  // A leading '^' is not removed here, so match() treats it as a plain character.
  gm->p = p;
  gm->lastmatch = nullptr;
  lua_pushcclosure(L, gmatch_step, 3);
  return 1;
}

// Copies the replacement string piece by piece, expanding "%0" to the whole match, "%1" to "%9" to
// captures and "%%" to a percent sign. Without captures "%1" also means the whole match.
void add_replacement_text(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  size_t l = 0;
  const char* news = lua_tolstring(L, 3, &l);
  const char* p;
  while ((p = static_cast<const char*>(std::memchr(news, kEsc, l))) != nullptr) {
    luaL_addlstring(b, news, static_cast<size_t>(p - news));
    p++;
    if (*p == kEsc) {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else if (std::isdigit(uchar(*p))) {
      const char* cap;
      const auto resl = static_cast<ptrdiff_t>(get_one_capture(ms, *p - '1', s, e, &cap));
      // The position is already on top of the stack as an integer, and luaL_addvalue both appends
      // and pops it.
      if (resl == kCapPosition)
        luaL_addvalue(b);
      else
        luaL_addlstring(b, cap, static_cast<size_t>(resl));
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
    }
    l -= static_cast<size_t>(p + 1 - news);
    news = p + 1;
  }
  luaL_addlstring(b, news, l);
}

// Adds the replacement of one match; false when the original text was kept.
bool add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
  lua_State* L = ms->L;
  switch (tr) {
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      push_one_capture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    // A string or number replacement is expanded and counts as a change, even if it yields the
    // same text.
    default: add_replacement_text(ms, b, s, e); return true;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the original
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<size_t>(e - s));
    return false;
  }
  // Numbers pass this test too, since Lua converts them to strings.
  if (!lua_isstring(L, -1)) luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  luaL_addvalue(b);
  return true;
}

int str_gsub(lua_State* L) {
  size_t srcl = 0;
  size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* lastmatch = nullptr;
  const int tr = lua_type(L, 3);
  // The default is the largest number of matches possible: one at each character and one at the
  // end.
  const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  const bool anchor = *p == '^';
  lua_Integer n = 0;
  bool changed = false;
  MatchState ms;
  luaL_Buffer b;
  luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                   "string/function/table");
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  prepare(&ms, L, src, srcl, p, lp);
  while (n < max_s) {
    ms.level = 0;
    const char* e = match(&ms, src, p);
    if (e != nullptr && e != lastmatch) {
      n++;
      // add_value() must stand first, because with changed on the left the short circuit would
      // skip every replacement after the first.
      changed = add_value(&ms, &b, src, e, tr) || changed;
      src = lastmatch = e;
    } else if (src < ms.src_end) {
      // Copies one character that no match covers and moves on. With "x*" replaced by "-", "abc"
      // becomes "-a-b-c-" with a count of 4.
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  if (!changed) {
    // With nothing replaced the original string itself is returned and the buffer is left unused.
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

// string.rep refuses a result over the string limit before building it,
// and an empty result costs nothing however many times it is repeated.
int str_rep(lua_State* L) {
  size_t l = 0;
  size_t lsep = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  const lua_Integer n = luaL_checkinteger(L, 2);
  const char* sep = luaL_optlstring(L, 3, "", &lsep);
  // Catching the empty result here also matters for the loop below, which would otherwise run
  // count times without writing anything.
  if (n <= 0 || (l == 0 && lsep == 0)) {
    lua_pushliteral(L, "");
    return 1;
  }
  const auto count = static_cast<size_t>(n);
  // in 128 bits the length cannot overflow, however large the count
  const unsigned __int128 wide =
      static_cast<unsigned __int128>(count) * l + static_cast<unsigned __int128>(count - 1) * lsep;
  if (wide > kMaxStringBytes) {
    // The message takes a lua_Integer, so a larger length is shown as the largest one.
    const auto shown =
        wide > static_cast<unsigned __int128>(LUA_MAXINTEGER) ? LUA_MAXINTEGER : static_cast<lua_Integer>(wide);
    return luaL_error(L, "string.rep: string of %I bytes is longer than the limit of %I bytes", shown,
                      static_cast<lua_Integer>(kMaxStringBytes));
  }
  const auto total = static_cast<size_t>(wide);
  luaL_Buffer b;
  // Reserves the full size once, so out can be written directly. For "ab" three times with "," the
  // total is 3 * 2 + 2 * 1 = 8 bytes.
  char* out = luaL_buffinitsize(L, &b, total);
  for (size_t i = 0; i < count; ++i) {
    if (l > 0) std::memcpy(out, s, l);
    out += l;
    // The separator goes only between copies, so the last one gets none.
    if (lsep > 0 && i + 1 < count) {
      std::memcpy(out, sep, lsep);
      out += lsep;
    }
  }
  luaL_pushresultsize(&b, total);
  return 1;
}

// The table functions below run the library's own after a check of the
// range they walk: a range longer than any table is refused, since walking
// it would only read nothing, for as long as it takes.
void call_original(lua_State* L) {
  // Puts the library's own function, held as the first upvalue, beneath the arguments. The call
  // consumes them all, so afterwards the stack holds just the results and callers can return
  // lua_gettop().
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
}

[[noreturn]] void refuse_range(lua_State* L, const char* function, lua_Integer count) {
  luaL_error(L, "%s: range of %I elements is longer than the limit of %I", function, count,
             static_cast<lua_Integer>(kMaxTableRange));
  std::abort();  // luaL_error does not return
}

int tab_move(lua_State* L) {
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  luaL_checkinteger(L, 4);
  if (e >= f) {
    // the distance as an unsigned number is exact even where e - f overflows
    const lua_Unsigned span = static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(f);
    // The range holds span + 1 elements, so from 1 to 10 the span is 9. Comparing the span itself
    // avoids adding 1 to a value that may already be the largest unsigned number.
    if (span >= static_cast<lua_Unsigned>(kMaxTableRange)) {
      refuse_range(
          L, "table.move",
          span >= static_cast<lua_Unsigned>(LUA_MAXINTEGER) ? LUA_MAXINTEGER : static_cast<lua_Integer>(span + 1));
    }
  }
  call_original(L);
  return lua_gettop(L);
}

// table.insert and table.remove shift the elements up to the length, which
// a __len may make anything.
int tab_shift(lua_State* L, const char* function) {
  // Other values go straight to the original, which does its own argument checks.
  if (lua_type(L, 1) == LUA_TTABLE) {
    const lua_Integer len = luaL_len(L, 1);
    if (len > kMaxTableRange || len < -kMaxTableRange) refuse_range(L, function, len);
  }
  call_original(L);
  return lua_gettop(L);
}

int tab_insert(lua_State* L) { return tab_shift(L, "table.insert"); }
int tab_remove(lua_State* L) { return tab_shift(L, "table.remove"); }

// Expects the library table on top of the stack and leaves it there. The old function becomes the
// wrapper's upvalue, where call_original() finds it.
void replace_wrapped(lua_State* L, const char* name, lua_CFunction wrapper) {
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, -2, name);
}

}  // namespace

// The string and table libraries must already be open in L. The functions are replaced inside the
// existing tables, so method calls such as s:find() reach the new ones as well. Call it once per
// state, since a second call would wrap the table wrappers again.
void bound_library_functions(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  const luaL_Reg strings[] = {{"rep", str_rep},       {"find", str_find}, {"match", str_match},
                              {"gmatch", str_gmatch}, {"gsub", str_gsub}, {nullptr, nullptr}};
  luaL_setfuncs(L, strings, 0);
  lua_pop(L, 1);
  lua_getglobal(L, LUA_TABLIBNAME);
  replace_wrapped(L, "move", tab_move);
  replace_wrapped(L, "insert", tab_insert);
  replace_wrapped(L, "remove", tab_remove);
  lua_pop(L, 1);
}

}  // namespace corvanta::agent::ptc
