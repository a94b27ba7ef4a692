/*
 * Builds one process-wide set of defaults from a deployment descriptor and answers MIME type and
 * welcome file lookups from it. parseDeploy() drives an XML parser whose events step a small state
 * machine; the element handlers check the nesting, gather texts and pass finished entries to
 * addMimeType() and addWelcomeFile(), which store lower-case copies in one arena. init() must come
 * before an entry is added or looked up, and destroy() ends the life of the texts and the list
 * handed out.
 */
#include "kernel/Config.hpp"

#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/InputStream.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/Table.hpp"
#include "xml/XMLParser.hpp"

namespace yurn {

namespace {

// The arena stands first because the list and the table are built with its address. Members go in
// reverse order, so it also outlives both.
struct Defaults {
  Arena arena;  // every text below
  List<const char *> welcomeFiles{&arena};
  // Extension to type, both in lower case.
  Table<const char *, const char *> mimeMapping{20, Str::cmp, Str::hash, &arena};
};

// Null before init() and again after destroy(); the methods that need the set test this pointer
// and raise when it is null.
std::unique_ptr<Defaults> defaults;

// The root element leads from Start to WebApp, its two known children lead into MimeMapping or
// WelcomeFileList and back at their end tags, and the root's end tag leads to Done.
enum class State { Start, WebApp, MimeMapping, WelcomeFileList, Done };

// Lives on the stack of parseDeploy(), and the parser's handlers hold a reference to it, so the
// parser must not outlast that call.
struct ParseState {
  const char *path = nullptr;
  State state = State::Start;
  std::string extension;
  std::string mimeType;
};

// Lowers the arena's copy, so the caller's text stays as it is.
char *lowerCopy(Arena *arena, const char *s) { return Str::toLower(Str::dup(arena, s)); }

// The element's text into buffer; the empty text when it has none.
void copyText(std::string &buffer, const char *element, const char *text) {
  if (text == nullptr) text = "";
  // A text of 255 characters passes, one of 256 raises. getMimeType() uses the same bound for its
  // stack buffer.
  if (strlen(text) > static_cast<size_t>(Config::kMaxMimeText))
    THROW(AssertException, "The <%s> text is longer than %d characters", element,
          Config::kMaxMimeText);
  // The text is replaced, not extended: when one mapping gives two extensions, the last one
  // counts.
  buffer = text;
}

void startDocument(ParseState &a) {
  a.state = State::Start;
  Error::debug("Start parsing the standard deployment descriptor '%s'\n", a.path);
}

void endDocument(ParseState &a) {
  // Done is reached only through the end tag of web-app, so a descriptor that stops short of it is
  // refused.
  if (a.state != State::Done)
    THROW(AssertException, "%s", "The Parser is not in the correct stop state");
  Error::debug("End parsing the deployment descriptor '%s'\n", a.path);
}

void startElement(ParseState &a, const char *name, const char *text) {
  switch (a.state) {
    case State::Start:
      if (!Str::isEqual(name, "web-app"))
        THROW(AssertException, "XML parse error -- invalid element <%s>", name);
      a.state = State::WebApp;
      break;
    case State::WebApp:
      // Other elements (servlets, filters, ...) are the contexts' business;
      // their children are judged here as well.
      if (Str::isEqual(name, "mime-mapping")) {
        // Without clearing, a mapping that lacks one of its two elements would take over the text
        // of the mapping before it.
        a.extension.clear();
        a.mimeType.clear();
        a.state = State::MimeMapping;
      } else if (Str::isEqual(name, "welcome-file-list")) {
        a.state = State::WelcomeFileList;
      }
      break;
    case State::MimeMapping:
      if (Str::isEqual(name, "extension"))
        copyText(a.extension, name, text);
      else if (Str::isEqual(name, "mime-type"))
        copyText(a.mimeType, name, text);
      else
        THROW(AssertException, "XML parse error -- invalid element <%s>", name);
      break;
    case State::WelcomeFileList:
      if (!Str::isEqual(name, "welcome-file"))
        THROW(AssertException, "XML parse error -- invalid element <%s>", name);
      // An empty element is passed on as the empty text, as addWelcomeFile() raises on NULL.
      Config::addWelcomeFile(text ? text : "");
      break;
    case State::Done:
      break;
  }
}

void endElement(ParseState &a, const char *name) {
  switch (a.state) {
    case State::Start:
    case State::Done:
      break;
    case State::WebApp:
      if (Str::isEqual(name, "web-app")) a.state = State::Done;
      break;
    // The texts came with the start events, so the children's end tags change nothing. The mapping
    // is stored at its own end tag, when both are known in whichever order they stood.
    case State::MimeMapping:
      if (Str::isEqual(name, "mime-mapping")) {
        // An incomplete mapping is dropped.
        if (!a.extension.empty() && !a.mimeType.empty())
          Config::addMimeType(a.extension.c_str(), a.mimeType.c_str());
        // A dropped mapping returns to WebApp too, so that the next element is judged at the right
        // level.
        a.state = State::WebApp;
      } else if (!Str::isEqual(name, "extension") && !Str::isEqual(name, "mime-type")) {
        THROW(AssertException, "XML parse error -- invalid element </%s>", name);
      }
      break;
    case State::WelcomeFileList:
      if (Str::isEqual(name, "welcome-file-list"))
        a.state = State::WebApp;
      else if (!Str::isEqual(name, "welcome-file"))
        THROW(AssertException, "XML parse error -- invalid element </%s>", name);
      break;
  }
}

}  // namespace

void Config::init() {
  if (!defaults) defaults = std::make_unique<Defaults>();
}

void Config::destroy() {
  Arena *arena = defaults ? &defaults->arena : nullptr;
  if (arena == nullptr) THROW(AssertException, "%s", "The container's defaults are not made yet");
  defaults.reset();
}

// Entries go straight into the defaults while the parser runs, so those added before an error stay
// there.
void Config::parseDeploy(const char *path) {
  if (path == nullptr) THROW(AssertException, "%s", "Deployment descriptor path is missing");
  if (!File::isFile(path))
    THROW(AssertException, "Could not read the default deployment descriptor '%s'", path);
  ParseState a;
  a.path = path;
  // The three are declared outside the try block so that the catch can read the line and clean up;
  // -1 means there is no descriptor to close yet.
  int fd = -1;
  std::unique_ptr<InputStream> stream;
  std::unique_ptr<XMLParser> parser;
  try {
    // Read through a descriptor rather than a file URL, so that no byte of
    // the path is taken for URL syntax.
    fd = File::open(path, "r");
    if (fd < 0)
      THROW(IOException, "Cannot open the file '%s' for reading -- %s", path,
            System::getLastError());
    stream = std::make_unique<InputStream>(fd);
    parser = XMLParser::createFromStream(stream.get(), &a);
    parser->setStartDocumentHandler([&a](void *) { startDocument(a); });
    parser->setEndDocumentHandler([&a](void *) { endDocument(a); });
    parser->setStartElementHandler([&a](const char *name, const char *const *, const char *text,
                                        void *) { startElement(a, name, text); });
    parser->setEndElementHandler([&a](const char *name, void *) { endElement(a, name); });
    // Raising here turns a syntax error into an exception that the catch below completes with path
    // and line.
    parser->setErrorHandler(
        [](const char *message, void *) { THROW(AssertException, "%s", message); });
    parser->parse();
  } catch (const std::exception &e) {
    // The line must be read before the parser is dropped; it is 0 when the failure came before
    // there was a parser.
    int line = parser ? parser->getCurrentLine() : 0;
    parser.reset();
    stream.reset();
    if (fd >= 0) File::close(fd);
    THROW(AssertException, "%s in '%s' at line %d", e.what(), path, line);
  }
  // The parser reads through the stream and the stream through the descriptor, so they go in this
  // order, as in the catch.
  parser.reset();
  stream.reset();
  File::close(fd);
}

void Config::addWelcomeFile(const char *name) {
  if (name == nullptr) THROW(AssertException, "%s", "Welcome file name is missing");
  Defaults *welcomeFiles = defaults.get();
  if (welcomeFiles == nullptr)
    THROW(AssertException, "%s", "The container's defaults are not made yet");
  // The directory part is cut before copying: "/Docs/Index.HTML" is kept as "index.html". A name
  // given twice is listed twice.
  welcomeFiles->welcomeFiles.append(lowerCopy(&welcomeFiles->arena, File::basename(name)));
}

const List<const char *> &Config::getWelcomeFiles() {
  Defaults *welcomeFiles = defaults.get();
  if (welcomeFiles == nullptr)
    THROW(AssertException, "%s", "The container's defaults are not made yet");
  // This is the live list and not a copy; the reference ends with destroy().
  return welcomeFiles->welcomeFiles;
}

void Config::addMimeType(const char *extension, const char *type) {
  if (extension == nullptr) THROW(AssertException, "%s", "File extension is missing");
  if (type == nullptr) THROW(AssertException, "%s", "MIME type is missing");
  Defaults *mimeMapping = defaults.get();
  if (mimeMapping == nullptr)
    THROW(AssertException, "%s", "The container's defaults are not made yet");
  Arena *arena = &mimeMapping->arena;
  mimeMapping->mimeMapping.put(lowerCopy(arena, extension), lowerCopy(arena, type));
}

const char *Config::getMimeType(const char *path) {
  Defaults *mimeMapping = defaults.get();
  if (mimeMapping == nullptr)
    THROW(AssertException, "%s", "The container's defaults are not made yet");
  // The last dot counts, so "a.tar.gz" is looked up as "gz". A NULL path is answered like one
  // without a dot.
  const char *dot = path ? strrchr(path, '.') : nullptr;
  if (dot == nullptr) return nullptr;
  // Extensions are kept in lower case; a longer one than a descriptor may
  // give is never mapped.
  char extension[kMaxMimeText + 1];
  size_t length = strlen(dot + 1);
  if (length > static_cast<size_t>(kMaxMimeText)) return nullptr;
  // Running to i == length copies the terminator as well. The cast keeps bytes above 127 from
  // reaching tolower() as negative values, which is undefined.
  for (size_t i = 0; i <= length; i++)
    extension[i] = static_cast<char>(tolower(static_cast<unsigned char>(dot[1 + i])));
  return mimeMapping->mimeMapping.get(extension);
}

}  // namespace yurn
