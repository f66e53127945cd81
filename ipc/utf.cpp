#include "ipc/utf.h"

namespace trd::ipc {

namespace {

size_t Utf16Units(char32_t scalar) { return scalar > 0xFFFF ? 2 : 1; }

}  // namespace

Utf8Char DecodeUtf8At(std::string_view text, size_t offset) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return {lead, 1};
  // The second byte's range depends on the lead, which rules out overlong
  // forms, surrogates and scalars past U+10FFFF; later bytes are 80..BF.
  size_t length = 0;
  char32_t scalar = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (size_t k = 1; k < length; ++k) {
    const size_t at = offset + k;
    if (at >= text.size() || byte(at) < low || byte(at) > high) {
      return {kReplacementCharacter, k, false};
    }
    scalar = (scalar << 6) | (byte(at) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, length};
}

void AppendUtf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = DecodeUtf8At(text, i);
    if (!c.wellFormed) return false;
    i += c.length;
  }
  return true;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Char c = DecodeUtf8At(utf8, i);
    units += Utf16Units(c.code);
    i += c.length;
  }
  return units;
}

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Char c = DecodeUtf8At(utf8, i);
    i += c.length;
    if (c.code > 0xFFFF) {
      const char32_t v = c.code - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(c.code);
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t scalar = utf16[i];
    if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (scalar >= 0xD800 && scalar <= 0xDFFF) {
      scalar = kReplacementCharacter;  // an unpaired surrogate can't be written as UTF-8
    }
    AppendUtf8(out, scalar);
  }
  return out;
}

std::string_view CutToUtf16Units(std::string_view text, size_t units) {
  // No character takes more UTF-16 code units than bytes, so a text of at most
  // `units` bytes fits whole.
  if (text.size() <= units) return text;
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = DecodeUtf8At(text, i);
    const size_t u = Utf16Units(c.code);
    if (used + u > units) break;
    used += u;
    i += c.length;
  }
  return text.substr(0, i);
}

size_t Utf8SizeReplacing(std::string_view text) {
  size_t size = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = DecodeUtf8At(text, i);
    size += c.wellFormed ? c.length : 3;
    i += c.length;
  }
  return size;
}

namespace {

void AppendUnit(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[] = {'\\',
                         'u',
                         kHex[(unit >> 12) & 0xF],
                         kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void AppendConservativeJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char d = DecodeUtf8At(text, i);
    i += d.length;
    const char32_t c = d.code;
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
      case '&':
      case '\'':
      case '+':
      case '<':
      case '>':
      case '`':
        AppendUnit(out, c);
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      AppendUnit(out, 0xD800 + (v >> 10));
      AppendUnit(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnit(out, c);
    }
  }
  out += '"';
}

}  // namespace trd::ipc
