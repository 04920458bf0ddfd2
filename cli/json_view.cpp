#include "cli/json_view.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "engine/platform/console.h"
#include "engine/result.h"
#include "engine/run_request.h"

using namespace tovrak;
using platform::OutputStream;

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned min_second = 0x80, max_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) min_second = 0xA0;  // no overlong forms
    if (lead == 0xED) max_second = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < min_second || byte(at + 1) > max_second) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

std::string Unicode(unsigned code_point) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04X", code_point);
  return text;
}

std::string Number(double value) {
  if (!std::isfinite(value)) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The events are written from the run's worker: a reader that stops taking them (a
// full pipe, a frozen terminal) must hold up neither the run nor a stop. Whole lines
// are kept back or dropped, never cut.
constexpr int RESULT_FLUSH_MS = 2000;

struct JsonStream {
  std::mutex mutex;
  platform::LiveOutput out{OutputStream::Out};
};

JsonStream& Stream() {
  static JsonStream stream;
  return stream;
}

void EmitLine(const std::string& object, int flush_ms = 0) {
  JsonStream& stream = Stream();
  std::lock_guard<std::mutex> lock(stream.mutex);
  stream.out.Write(object + "\n");
  if (flush_ms > 0) stream.out.Flush(flush_ms);
}

// ---- Reading the events back ------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  std::optional<JsonEvent> Object() {
    JsonEvent event;
    Space();
    if (!Take('{')) return std::nullopt;
    Space();
    if (Take('}')) return End(event);
    for (;;) {
      Space();
      std::string key;
      if (!String(&key)) return std::nullopt;
      Space();
      if (!Take(':')) return std::nullopt;
      Space();
      if (Peek() == '"') {
        std::string value;
        if (!String(&value)) return std::nullopt;
        event.strings[key] = std::move(value);
      } else {
        double value = 0;
        if (!NumberValue(&value)) return std::nullopt;
        event.numbers[key] = value;
      }
      Space();
      if (Take('}')) return End(event);
      if (!Take(',')) return std::nullopt;
    }
  }

 private:
  std::optional<JsonEvent> End(JsonEvent& event) {
    Space();
    if (m_at != m_text.size()) return std::nullopt;
    return std::move(event);
  }
  char Peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || m_at >= m_text.size()) return false;
    ++m_at;
    return true;
  }
  void Space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                    m_text[m_at] == '\r' || m_text[m_at] == '\n'))
      ++m_at;
  }
  static void PutUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += char(cp);
    } else if (cp < 0x800) {
      *out += char(0xC0 | (cp >> 6));
      *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += char(0xE0 | (cp >> 12));
      *out += char(0x80 | ((cp >> 6) & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    } else {
      *out += char(0xF0 | (cp >> 18));
      *out += char(0x80 | ((cp >> 12) & 0x3F));
      *out += char(0x80 | ((cp >> 6) & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    }
  }
  bool Hex4(unsigned* value) {
    if (m_at + 4 > m_text.size()) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_text[m_at++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else return false;
    }
    *value = v;
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (m_at < m_text.size()) {
      const char c = m_text[m_at++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (m_at >= m_text.size()) return false;
      const char e = m_text[m_at++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          PutUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool NumberValue(double* value) {
    const std::size_t start = m_at;
    while (m_at < m_text.size() &&
           std::string_view("+-0123456789.eE").find(m_text[m_at]) != std::string_view::npos)
      ++m_at;
    if (m_at == start) return false;
    const std::string digits(m_text.substr(start, m_at - start));
    char* end = nullptr;
    *value = std::strtod(digits.c_str(), &end);
    return end == digits.c_str() + digits.size();
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceAt(text, i);
      if (length == 0) {
        quoted += Unicode(byte);  // not UTF-8: the byte as the code point of its value
        ++i;
      } else {
        quoted.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) quoted += Unicode(byte);
        else quoted += char(byte);
    }
    ++i;
  }
  return quoted + "\"";
}

std::string JsonRunName(RunKind kind) {
  switch (kind) {
    case RunKind::Flash: return "flash";
    case RunKind::Verify: return "verify";
    case RunKind::Read: return "read";
    case RunKind::Reset: return "reset";
    case RunKind::BenchWriteRead: return "bench write-read";
    case RunKind::BenchDumpPages: return "bench dump-pages";
    case RunKind::BenchCompareImage: return "bench compare";
    case RunKind::BenchEraseDump: return "bench erase-dump";
    case RunKind::BenchEraseProgram: return "bench erase-program";
  }
  return "run";
}

const char* JsonPhaseName(RunProgress::Phase phase) {
  switch (phase) {
    case RunProgress::Phase::Erasing: return "erasing";
    case RunProgress::Phase::Flashing: return "flashing";
    case RunProgress::Phase::Verifying: return "verifying";
    case RunProgress::Phase::Reading: return "reading";
  }
  return "running";
}

const char* JsonResultName(int status) {
  switch (status) {
    case RUN_OK: return "ok";
    case RUN_NO_IMAGE: return "no_image";
    case RUN_FILE_ERROR: return "file_error";
    case RUN_PORT_ERROR: return "port_error";
    case RUN_PAGE_REFUSED: return "page_refused";
    case RUN_ABORTED: return "aborted";
    case RUN_MISMATCH: return "mismatch";
    case RUN_SHORT_READ: return "short_read";
    default: return "failed";
  }
}

JsonLogView::JsonLogView(LogView& human, RunKind kind)
    : m_human(human), m_run(JsonQuote(JsonRunName(kind))) {}

void JsonLogView::Append(std::string_view text) {
  m_human.Append(text);
  EmitLine("{\"event\":\"log\",\"run\":" + m_run + ",\"op\":\"append\",\"text\":" +
           JsonQuote(text) + "}");
}

void JsonLogView::Replace(std::string_view text) {
  m_human.Replace(text);
  EmitLine("{\"event\":\"log\",\"run\":" + m_run + ",\"op\":\"replace\",\"text\":" +
           JsonQuote(text) + "}");
}

void JsonLogView::Progress(const RunProgress& progress) {
  m_human.Progress(progress);
  const std::string phase = JsonQuote(JsonPhaseName(progress.phase));
  if (m_phase != progress.phase) {
    m_phase = progress.phase;
    EmitLine("{\"event\":\"phase\",\"run\":" + m_run + ",\"phase\":" + phase + "}");
  }
  EmitLine("{\"event\":\"progress\",\"run\":" + m_run + ",\"phase\":" + phase +
           ",\"pages_done\":" + std::to_string(progress.pages_done) +
           ",\"pages_to_send\":" + std::to_string(progress.pages_to_send) +
           ",\"seconds_left\":" + Number(progress.seconds_left) + "}");
}

void EmitJsonStart(RunKind kind, const std::string& port_name) {
  EmitLine("{\"event\":\"start\",\"run\":" + JsonQuote(JsonRunName(kind)) +
           ",\"port\":" + JsonQuote(port_name) + "}");
}

void EmitJsonResult(RunKind kind, int status) {
  EmitLine("{\"event\":\"result\",\"run\":" + JsonQuote(JsonRunName(kind)) +
           ",\"status\":" + std::to_string(status) + ",\"result\":" +
           JsonQuote(JsonResultName(status)) + "}",
           RESULT_FLUSH_MS);
}

void EmitJsonNote(std::string_view text) {
  EmitLine("{\"event\":\"note\",\"text\":" + JsonQuote(text) + "}");
}

std::string JsonEvent::String(const std::string& key) const {
  const auto found = strings.find(key);
  return found == strings.end() ? std::string() : found->second;
}

double JsonEvent::Number(const std::string& key, double fallback) const {
  const auto found = numbers.find(key);
  return found == numbers.end() ? fallback : found->second;
}

std::optional<JsonEvent> ParseJsonEvent(std::string_view line) { return Reader(line).Object(); }
