// The retry rule, the answer's event id and the texts of the upload lines.
#include "dump/upload_answer.h"

#include "diag/output.h"

namespace {

constexpr size_t kLongestEventId = 128;

// WinHTTP's error codes that decide how an attempt is judged.
constexpr DWORD kWinHttpTimeout = 12002;
constexpr DWORD kWinHttpNameNotResolved = 12007;
constexpr DWORD kWinHttpOperationCancelled = 12017;
constexpr DWORD kWinHttpCannotConnect = 12029;
constexpr DWORD kWinHttpConnectionError = 12030;
constexpr DWORD kWinHttpInvalidServerResponse = 12152;
constexpr DWORD kWinHttpSecureFailure = 12175;
// Socket errors that some WinHTTP implementations (Wine's) pass on as they
// are instead of their WinHTTP codes.
constexpr DWORD kSocketTimedOut = 10060;
constexpr DWORD kSocketRefused = 10061;
constexpr DWORD kSocketReset = 10054;

// The certificate and secure-channel errors: a date, name, authority,
// revocation or use that the check refused, or a failed handshake.
bool IsSecureFailure(DWORD error) {
    switch (error) {
        case 12037: case 12038: case 12044: case 12045: case 12057: case 12157: case 12169: case 12170:
        case kWinHttpSecureFailure: case 12179:
            return true;
        default:
            return false;
    }
}

bool Printable(char c) {
    return c >= 0x21 && c <= 0x7E;
}

std::string Sanitized(const std::string& text) {
    std::string kept;
    for (char c : text) {
        if (!Printable(c) || c == '%') break;
        kept += c;
        if (kept.size() == kLongestEventId) break;
    }
    return kept;
}

// A small reader of a JSON text: enough to walk the members of the top-level
// object and read string and number values, skipping everything else.
struct JsonReader {
    const std::string& Text;
    size_t At = 0;

    void SkipBlanks() {
        while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t' || Text[At] == '\r' || Text[At] == '\n'))
            ++At;
    }
    bool Take(char c) {
        SkipBlanks();
        if (At < Text.size() && Text[At] == c) {
            ++At;
            return true;
        }
        return false;
    }
    // A string at At (after blanks); escapes other than \uXXXX are decoded,
    // \uXXXX gives '?'.
    bool ReadString(std::string& value) {
        value.clear();
        if (!Take('"')) return false;
        while (At < Text.size()) {
            char c = Text[At++];
            if (c == '"') return true;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (At >= Text.size()) return false;
            char e = Text[At++];
            switch (e) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case 'u':
                    if (At + 4 > Text.size()) return false;
                    At += 4;
                    value += '?';
                    break;
                default: value += e; break;
            }
        }
        return false;
    }
    // Any value; a string or a number is returned in `scalar`.
    bool ReadValue(std::string& scalar) {
        scalar.clear();
        SkipBlanks();
        if (At >= Text.size()) return false;
        const char c = Text[At];
        if (c == '"') return ReadString(scalar);
        if (c == '{' || c == '[') {
            int depth = 0;
            while (At < Text.size()) {
                const char d = Text[At];
                if (d == '"') {
                    std::string ignored;
                    if (!ReadString(ignored)) return false;
                    continue;
                }
                ++At;
                if (d == '{' || d == '[') ++depth;
                if (d == '}' || d == ']') {
                    if (--depth == 0) return true;
                }
            }
            return false;
        }
        const size_t start = At;
        while (At < Text.size() && Text[At] != ',' && Text[At] != '}' && Text[At] != ']' && Text[At] != ' ' &&
               Text[At] != '\r' && Text[At] != '\n' && Text[At] != '\t')
            ++At;
        const std::string word = Text.substr(start, At - start);
        if (word.empty()) return false;
        if (word != "true" && word != "false" && word != "null") scalar = word;
        return true;
    }
};

std::string EventIdFromJson(const std::string& body) {
    JsonReader reader{body};
    if (!reader.Take('{')) return std::string();
    std::string found;
    if (reader.Take('}')) return found;
    for (;;) {
        std::string key;
        std::string value;
        if (!reader.ReadString(key) || !reader.Take(':') || !reader.ReadValue(value)) return found;
        if ((key == "id" || key == "_rxid") && !value.empty() && found.empty()) found = value;
        if (reader.Take(',')) continue;
        return found;
    }
}

}  // namespace

UploadAttemptKind ClassifyUploadError(DWORD error) {
    switch (error) {
        case kWinHttpCannotConnect:
        case kWinHttpConnectionError:
        case kWinHttpNameNotResolved:
        case kWinHttpInvalidServerResponse:
        case kSocketRefused:
        case kSocketReset:
            return UploadAttemptKind::NoConnection;
        case kWinHttpTimeout:
        case kSocketTimedOut:
            return UploadAttemptKind::TimedOut;
        case kWinHttpOperationCancelled:
            return UploadAttemptKind::Cancelled;
        default:
            return UploadAttemptKind::Failed;
    }
}

UploadDecision DecideUpload(const UploadAttempt& outcome, int attempt, int timeoutsBefore) {
    UploadDecision decision;
    bool transient = false;
    DWORD wait = kUploadFirstWaitMs << (attempt > 1 ? (attempt - 1 < 8 ? attempt - 1 : 8) : 0);
    switch (outcome.Kind) {
        case UploadAttemptKind::Answered:
            if (outcome.Status >= 200 && outcome.Status < 300) {
                decision.Uploaded = true;
                return decision;
            }
            if (outcome.Status == 429 || outcome.Status == 408 || (outcome.Status >= 500 && outcome.Status < 600)) {
                transient = true;
                if (outcome.RetryAfterSeconds > kUploadLongestRetryAfterSeconds) return decision;
                if (outcome.RetryAfterSeconds >= 0) wait = static_cast<DWORD>(outcome.RetryAfterSeconds) * 1000;
            }
            break;
        case UploadAttemptKind::NoConnection:
            transient = true;
            break;
        case UploadAttemptKind::TimedOut:
            transient = timeoutsBefore < kUploadTimeoutRetries;
            break;
        default:
            break;
    }
    if (transient && attempt < kUploadAttempts) {
        decision.Retry = true;
        decision.WaitMs = wait;
    }
    return decision;
}

std::string EventIdFromAnswer(const std::string& body) {
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && body[first] == '{') return Sanitized(EventIdFromJson(body.substr(first)));
    const size_t crash = body.find("CrashID=");
    if (crash != std::string::npos) return Sanitized(body.substr(crash + 8));
    return std::string();
}

int ParseRetryAfter(const std::wstring& value) {
    size_t start = value.find_first_not_of(L" \t");
    size_t end = value.find_last_not_of(L" \t");
    if (start == std::wstring::npos) return -1;
    long long seconds = 0;
    for (size_t i = start; i <= end; ++i) {
        if (value[i] < L'0' || value[i] > L'9') return -1;
        seconds = seconds * 10 + (value[i] - L'0');
        if (seconds > 86400) seconds = 86400;
    }
    return static_cast<int>(seconds);
}

std::wstring DescribeUploadAttempt(const UploadAttempt& outcome) {
    switch (outcome.Kind) {
        case UploadAttemptKind::Answered: {
            std::wstring text = FormatText(L"status %lu", static_cast<unsigned long>(outcome.Status));
            if (outcome.RetryAfterSeconds > kUploadLongestRetryAfterSeconds)
                text += FormatText(L", retry asked for after %d seconds", outcome.RetryAfterSeconds);
            return text;
        }
        case UploadAttemptKind::NoConnection:
            switch (outcome.Error) {
                case kWinHttpNameNotResolved: return L"no connection: the host name cannot be resolved";
                case kWinHttpConnectionError:
                case kSocketReset: return L"no connection: the connection was reset or closed";
                case kWinHttpInvalidServerResponse: return L"no connection: the server gave no valid answer";
                default: return L"no connection: the server cannot be reached";
            }
        case UploadAttemptKind::TimedOut:
            return L"time-out: the server did not answer in time";
        case UploadAttemptKind::Cancelled:
            return L"stopped with the run (Ctrl+C or the cancel event)";
        case UploadAttemptKind::FileFailed:
            return outcome.Error == kUploadFileChanged
                       ? std::wstring(L"the dump file was changed while it was sent")
                       : FormatText(L"the dump file cannot be read (error %lu)", static_cast<unsigned long>(outcome.Error));
        default:
            if (IsSecureFailure(outcome.Error))
                return FormatText(L"the secure connection failed (error %lu: certificate or TLS)",
                                  static_cast<unsigned long>(outcome.Error));
            return FormatText(L"the request failed (error %lu)", static_cast<unsigned long>(outcome.Error));
    }
}

std::wstring UploadedText(DWORD status, const std::string& eventId, const std::wstring& shownUrl,
                          const std::wstring& path, bool fileStays) {
    std::wstring text = FormatText(L"uploaded to %s, status %lu", shownUrl.c_str(), static_cast<unsigned long>(status));
    if (!eventId.empty()) {
        text += L", event id ";
        text += std::wstring(eventId.begin(), eventId.end());
    }
    text += fileStays ? L"; the file stays at " : L"; the file is no longer at ";
    text += path;
    text += L"\n";
    return text;
}

std::wstring NotUploadedText(const std::wstring& reason, const std::wstring& shownUrl, const std::wstring& path,
                             bool fileStays) {
    std::wstring text = L"not uploaded to " + shownUrl + L": " + reason;
    text += fileStays ? L"; the file stays at " : L"; the file is no longer at ";
    text += path;
    text += L"\n";
    return text;
}

std::wstring RetryText(int attempt, const std::wstring& reason, DWORD waitMs) {
    return FormatText(L"attempt %d of %d: %s; trying again in %lu seconds\n", attempt, kUploadAttempts,
                      reason.c_str(), static_cast<unsigned long>((waitMs + 999) / 1000));
}
