// Parsing the upload address and the forms of it that may be shown.
#include "dump/upload_url.h"

#include <cwchar>
#include <cwctype>

namespace {

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    size_t i = 0;
    for (; prefix[i] != L'\0'; ++i) {
        if (i >= text.size() || towlower(text[i]) != towlower(prefix[i])) return false;
    }
    return true;
}

}  // namespace

bool ParseUploadUrl(const wchar_t* text, UploadUrl& url, std::wstring& reason) {
    url = UploadUrl{};
    const std::wstring value = text != nullptr ? text : L"";
    for (wchar_t c : value) {
        if (c <= L' ' || c == 0x7F) {
            reason = L"it holds a blank or a control character (write spaces as %20).";
            return false;
        }
    }
    size_t at = 0;
    if (StartsWithNoCase(value, L"https://")) {
        url.Secure = true;
        at = 8;
    } else if (StartsWithNoCase(value, L"http://")) {
        at = 7;
    } else {
        reason = L"only http:// and https:// addresses are supported.";
        return false;
    }

    const size_t authorityEnd = value.find_first_of(L"/?#", at);
    const std::wstring authority =
        value.substr(at, authorityEnd == std::wstring::npos ? std::wstring::npos : authorityEnd - at);
    if (authority.find(L'@') != std::wstring::npos) {
        reason = L"a user name or password in the address is not supported (the key goes into the query string).";
        return false;
    }

    std::wstring host = authority;
    std::wstring port;
    if (!host.empty() && host[0] == L'[') {
        const size_t close = host.find(L']');
        if (close == std::wstring::npos) {
            reason = L"its IPv6 host has no closing bracket.";
            return false;
        }
        const std::wstring rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != L':') {
            reason = L"the text after its IPv6 host is not a port.";
            return false;
        }
        if (!rest.empty()) {
            port = rest.substr(1);
            if (port.empty()) {
                reason = L"its port is empty.";
                return false;
            }
        }
        host = host.substr(1, close - 1);
    } else {
        const size_t colon = host.find(L':');
        if (colon != std::wstring::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty()) {
                reason = L"its port is empty.";
                return false;
            }
        }
    }
    if (host.empty()) {
        reason = L"it names no host.";
        return false;
    }
    if (!port.empty()) {
        unsigned long number = 0;
        for (wchar_t c : port) {
            if (c < L'0' || c > L'9' || number > 65535) {
                number = 0;
                break;
            }
            number = number * 10 + static_cast<unsigned long>(c - L'0');
        }
        if (number == 0 || number > 65535) {
            reason = L"its port is not a number from 1 to 65535.";
            return false;
        }
        url.Port = static_cast<WORD>(number);
        url.PortGiven = true;
    } else {
        url.Port = url.Secure ? 443 : 80;
    }
    url.Host = host;

    // The fragment never leaves the client.
    std::wstring rest = authorityEnd == std::wstring::npos ? std::wstring() : value.substr(authorityEnd);
    const size_t hash = rest.find(L'#');
    if (hash != std::wstring::npos) rest.resize(hash);
    const size_t question = rest.find(L'?');
    url.Path = rest.substr(0, question);
    if (question != std::wstring::npos) url.Query = rest.substr(question);
    if (url.Path.empty()) url.Path = L"/";
    return true;
}

std::wstring ShownUploadUrl(const UploadUrl& url) {
    std::wstring shown = url.Secure ? L"https://" : L"http://";
    const bool ipv6 = url.Host.find(L':') != std::wstring::npos;
    shown += ipv6 ? L"[" + url.Host + L"]" : url.Host;
    if (url.PortGiven) shown += L":" + std::to_wstring(url.Port);
    shown += url.Path;
    return shown;
}

std::wstring RequestTarget(const UploadUrl& url) {
    return url.Path + url.Query;
}

std::wstring WithoutUploadKeys(const std::wstring& command) {
    const std::wstring option = L"-upload";
    std::wstring text = command;
    for (size_t at = 0; at < text.size();) {
        size_t found = std::wstring::npos;
        for (size_t i = at; i + option.size() < text.size(); ++i) {
            const bool starts = i == 0 || text[i - 1] == L' ' || text[i - 1] == L'\t';
            if (starts && (text[i] == L'-' || text[i] == L'/') && _wcsnicmp(text.c_str() + i + 1, L"upload", 6) == 0 &&
                (text[i + 7] == L' ' || text[i + 7] == L'\t')) {
                found = i;
                break;
            }
        }
        if (found == std::wstring::npos) break;
        size_t start = text.find_first_not_of(L" \t", found + option.size());
        if (start == std::wstring::npos) break;
        // The argument: up to a blank outside quotes.
        size_t end = start;
        bool quoted = false;
        while (end < text.size() && (quoted || (text[end] != L' ' && text[end] != L'\t'))) {
            if (text[end] == L'"') quoted = !quoted;
            ++end;
        }
        const size_t question = text.find(L'?', start);
        if (question != std::wstring::npos && question < end) {
            size_t keyEnd = end;
            if (keyEnd > question + 1 && text[keyEnd - 1] == L'"') --keyEnd;
            const std::wstring removed = L"<key removed>";
            text.replace(question + 1, keyEnd - question - 1, removed);
            end = question + 1 + removed.size() + (end - keyEnd);
        }
        at = end;
    }
    return text;
}

std::wstring WithoutUploadKey(const std::wstring& commandLine, const UploadUrl& url) {
    if (url.Query.size() <= 1) return commandLine;
    const std::wstring key = url.Query.substr(1);
    const std::wstring removed = L"<key removed>";
    std::wstring text = commandLine;
    for (size_t at = text.find(key); at != std::wstring::npos; at = text.find(key, at + removed.size()))
        text.replace(at, key.size(), removed);
    return text;
}
