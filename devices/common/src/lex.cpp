// The text token reader, both variants.
#include "kov/devices/lex.h"

#include <string.h>

namespace kov::devices {
namespace {

// Splits a span of text into tokens, one per call, keeping its place in the caller's lex_state.
// lex_begin sets the span; each lex_next_as call then clears the token text, skips what starts no
// token and reads a name or an integer from there. The rule types settle at compile time which
// characters are blank, whether punctuation is reported and which kind marks the end.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
int hex_digit(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends c to the token text while it has room; longer integer texts keep their first 63 characters.
void append(lex_state* s, size_t* used, char c) {
  if (*used + 1 < kLexTextSize) {
    s->text[(*used)++] = c;
    s->text[*used] = '\0';
  }
}

int32_t finish(lex_state* s, int32_t kind) {
  s->kind = kind;
  return kind;
}

}  // namespace

void lex_begin(lex_state* state, const char* text, size_t length) {
  if (!state) return;
  if (!text) {
    text = "";
    length = 0;
  }
  memset(state, 0, sizeof *state);
  state->start = text;
  state->position = text;
  state->end = text + length;
}

void lex_begin(lex_state* state, const char* text) { lex_begin(state, text, text ? strlen(text) : 0); }

template <class Rules>
int32_t lex_next_as(lex_state* s) {
  if (!s) return 0;
  memset(s->text, 0, sizeof s->text);
  const char* p = s->position;
  const char* const end = s->end;
  if (!p || !end) return finish(s, Rules::end_kind);

  // Blanks and every character that starts no token are skipped; the Pelko variant stops at its
  // punctuation.
  for (;; ++p) {
    if (p >= end) {
      s->position = end;
      return finish(s, Rules::end_kind);
    }
    const char c = *p;
    if (Rules::blank(c)) continue;
    if constexpr (Rules::punctuation) {
      if (c == '.' || c == '-' || c == '\n') {
        s->text[0] = c;
        s->position = p + 1;
        return finish(s, LEX_PUNCT);
      }
    }
    if (letter(c) || digit(c)) break;
  }

  size_t used = 0;
  if (letter(*p)) {
    for (; p < end && (letter(*p) || digit(*p) || *p == '_'); ++p) {
      // position still lies before the name, so a repeated call answers LEX_ERROR again instead of
      // going on with the name's tail.
      if (used == kLexTextSize - 1) {  // a 64th character: the name does not fit
        s->text[kLexTextSize - 1] = '\0';
        return finish(s, LEX_ERROR);
      }
      s->text[used++] = *p;
    }
    s->position = p;
    return finish(s, LEX_TOK);
  }

  // Unsigned arithmetic lets a long number wrap without undefined behaviour: "4294967295" ends as
  // -1 in value. A minus sign is never part of the number.
  uint32_t value = 0;
  // A bare "0x" is still an integer, of value 0; "0X1F" gives the text "0x1F" and the value 31.
  if (*p == '0' && p + 1 < end && (p[1] == 'x' || p[1] == 'X')) {
    append(s, &used, '0');
    append(s, &used, 'x');
    for (p += 2; p < end && hex_digit(*p) >= 0; ++p) {
      value = value * 16u + static_cast<uint32_t>(hex_digit(*p));
      append(s, &used, *p);
    }
  } else {
    for (; p < end && digit(*p); ++p) {
      value = value * 10u + static_cast<uint32_t>(*p - '0');
      append(s, &used, *p);
    }
  }
  s->value = static_cast<int32_t>(value);
  s->position = p;
  return finish(s, LEX_INT);
}

template int32_t lex_next_as<VqLexRules>(lex_state* state);
template int32_t lex_next_as<PelkoLexRules>(lex_state* state);

}  // namespace kov::devices
