/*
 * Reads the JSON release feed into one record for the server and one for the agent, and builds the
 * HTML notice that announces a release. The parser calls a handler for each event, and the member
 * state carries the position in the document from one event to the next. Text is decoded while
 * reading but escaped only when the notice is built, so the records hold plain text.
 */
#include "ostrane/ReleaseFeed.hpp"

#include <strings.h>

#include "exceptions/Exception.hpp"
#include "json/JSON.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

// Three bytes are the longest form needed, since four hex digits reach 0xFFFF at most. For
// example, 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
void appendUtf8(std::string &out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A JSON string as the parser hands it (escapes checked, not decoded),
// decoded and cut to size - 1 bytes. A \u escape of a surrogate becomes '?'.
std::string decoded(const char *text, std::size_t size) {
  std::string out;
  for (const char *p = text; *p && out.size() < size - 1; p++) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    // Steps from the backslash to the character that names the escape.
    switch (*++p) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned code = 0;
        // Looking at p[1] before stepping keeps p off the terminator when digits are missing.
        // Afterwards p rests on the last digit, and the outer loop moves past it.
        for (int i = 0; i < 4 && p[1]; i++) {
          char c = *++p;
          // Setting bit 0x20 folds A-F to a-f; the digits 0041 add up to 4 * 16 + 1 = 65, the
          // letter A.
          code = code * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        // Each half of a surrogate pair is an escape of its own, so a pair comes out as two
        // question marks.
        appendUtf8(out, code >= 0xD800 && code <= 0xDFFF ? '?' : code);
        break;
      }
      // A backslash ending the text returns here, before the loop's p++ could step over the
      // terminator.
      case '\0':
        return out;
      default:  // " \ /
        out += *p;
    }
  }
  // The loop tests the size before appending, so a three-byte character can overshoot the limit by
  // two bytes.
  if (out.size() > size - 1) out.resize(size - 1);
  return out;
}

// Every character that could open markup or end an attribute, as an entity.
std::string html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The notice of a release: the link only to a web address, so that no
// other scheme (javascript:, data:) reaches an administrator's page.
std::string ReleaseFeed::announcement(std::string_view product, const Release &release) {
  std::string text =
      "New " + std::string(product) + " version " + html(release.version) + " is available";
  // For any other changelog, an empty one included, the sentence ends after "is available".
  if (yurn::Str::startsIgnoringCase(release.changelog, "http://") ||
      yurn::Str::startsIgnoringCase(release.changelog, "https://"))
    text += ", see <a href=\"" + html(release.changelog) +
            "\" target=\"_blank\" rel=\"noopener noreferrer\">changelog</a>";
  return text + "\n";
}

// An exception raised midway leaves the values read before it in the records.
void ReleaseFeed::read(const char *text) {
  // Set by the product key in Top before Product is entered, so the value states reached from
  // there have a record to fill.
  Release *current = nullptr;
  yurn::JSONElement element;
  element.handler = [&](yurn::JSONElement *event) {
    yurn::JSONElement &el = *event;
    const int type = static_cast<int>(el.type);
    using T = yurn::JSONElementType;
    // A feed of {"tavro":{"version":"1.2"}} passes through Start, Top, Product, Version, Product,
    // Top and Done.
    switch (state) {
      case Start:
        if (el.type != T::ObjectStart) THROW(yurn::AssertException, "Invalid JSON start: %d", type);
        state = Top;
        return;
      case Top:
        if (el.type == T::Key) {
          if (yurn::Str::equalIgnoringCase(el.value.text, "ostrane"))
            current = &server;
          else if (yurn::Str::equalIgnoringCase(el.value.text, "tavro"))
            current = &agent;
          else
            THROW(yurn::AssertException, "Unsupported JSON element: %s", el.value.text);
          state = Product;
        } else if (el.type == T::ObjectEnd) {
          state = Done;
        } else {
          THROW(yurn::AssertException, "Invalid JSON type: %d", type);
        }
        return;
      case Product:
        // The key already moved the state to Product, so the opening brace changes nothing.
        if (el.type == T::ObjectStart) return;
        if (el.type == T::ObjectEnd) {
          state = Top;
        } else if (el.type == T::Key) {
          if (yurn::Str::equalIgnoringCase(el.value.text, "date"))
            state = Date;
          else if (yurn::Str::equalIgnoringCase(el.value.text, "version"))
            state = Version;
          else if (yurn::Str::equalIgnoringCase(el.value.text, "changelog"))
            state = Changelog;
          else
            THROW(yurn::AssertException, "Unsupported JSON element in product object: %s",
                  el.value.text);
        } else {
          THROW(yurn::AssertException, "Invalid JSON element type in the product object: %d", type);
        }
        return;
      case Date:
        if (el.type != T::Integer) THROW(yurn::AssertException, "Invalid date type: %d", type);
        current->date = el.value.integer;
        state = Product;
        return;
      case Version:
        if (el.type != T::String) THROW(yurn::AssertException, "Invalid version type: %d", type);
        current->version = decoded(el.value.text, Release::kVersionSize);
        state = Product;
        return;
      case Changelog:
        if (el.type != T::String) THROW(yurn::AssertException, "Invalid changelog type: %d", type);
        current->changelog = decoded(el.value.text, Release::kChangelogSize);
        state = Product;
        return;
      // Done has no case, so an event after the outer object has closed raises here.
      default:
        THROW(yurn::AssertException, "Invalid parser state: %d", state);
    }
  };
  yurn::JSON::parse(text, &element);
}

}  // namespace ostrane
