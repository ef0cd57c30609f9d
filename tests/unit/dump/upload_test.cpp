// The plain logic of -upload: the address and what may be shown of it, the
// multipart form around the file (read back by a multipart reader of our
// own, not by searching for strings), the event id of each collector's
// answer, and the retry rule.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dump/upload_answer.h"
#include "dump/upload_form.h"
#include "dump/upload_url.h"

namespace {

struct UrlCase {
    const wchar_t* text;
    bool secure;
    const wchar_t* host;
    WORD port;
    const wchar_t* path;
    const wchar_t* query;
    const wchar_t* shown;
};

TEST(UploadUrl, ParsesWhatCrashPipelinesUse) {
    const UrlCase cases[] = {
        {L"https://o1.ingest.sentry.io/api/42/minidump/?sentry_key=abc", true, L"o1.ingest.sentry.io", 443,
         L"/api/42/minidump/", L"?sentry_key=abc", L"https://o1.ingest.sentry.io/api/42/minidump/"},
        {L"HTTP://127.0.0.1:8080/submit?a=1&b=2#frag", false, L"127.0.0.1", 8080, L"/submit", L"?a=1&b=2",
         L"http://127.0.0.1:8080/submit"},
        {L"http://collector.example", false, L"collector.example", 80, L"/", L"", L"http://collector.example/"},
        {L"https://h?token=x", true, L"h", 443, L"/", L"?token=x", L"https://h/"},
        {L"https://[::1]:6098/post?token=t", true, L"::1", 6098, L"/post", L"?token=t", L"https://[::1]:6098/post"},
        {L"http://h:65535/a/b#only-fragment", false, L"h", 65535, L"/a/b", L"", L"http://h:65535/a/b"},
    };
    for (const UrlCase& c : cases) {
        UploadUrl url;
        std::wstring reason;
        ASSERT_TRUE(ParseUploadUrl(c.text, url, reason)) << c.text << L": " << reason;
        EXPECT_EQ(url.Secure, c.secure) << c.text;
        EXPECT_EQ(url.Host, c.host) << c.text;
        EXPECT_EQ(url.Port, c.port) << c.text;
        EXPECT_EQ(url.Path, c.path) << c.text;
        EXPECT_EQ(url.Query, c.query) << c.text;
        EXPECT_EQ(ShownUploadUrl(url), c.shown) << c.text;
        EXPECT_EQ(RequestTarget(url), std::wstring(c.path) + c.query) << c.text;
    }
}

TEST(UploadUrl, RefusesWhatItCannotSendOrWouldShow) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"ftp://h/x", L"only http:// and https:// addresses are supported."},
        {L"h:80/x", L"only http:// and https:// addresses are supported."},
        {L"", L"only http:// and https:// addresses are supported."},
        {L"http://", L"it names no host."},
        {L"http://:80/x", L"it names no host."},
        {L"http://u:secret@h/x", L"a user name or password in the address is not supported (the key goes into "
                                 L"the query string)."},
        {L"http://h:0/x", L"its port is not a number from 1 to 65535."},
        {L"http://h:65536/x", L"its port is not a number from 1 to 65535."},
        {L"http://h:8o/x", L"its port is not a number from 1 to 65535."},
        {L"http://h:/x", L"its port is empty."},
        {L"http://[::1/x", L"its IPv6 host has no closing bracket."},
        {L"http://h/a b", L"it holds a blank or a control character (write spaces as %20)."},
    };
    for (const auto& c : cases) {
        UploadUrl url;
        std::wstring reason;
        EXPECT_FALSE(ParseUploadUrl(c.first, url, reason)) << c.first;
        EXPECT_EQ(reason, c.second) << c.first;
    }
}

TEST(UploadUrl, TheKeyIsTakenOutOfTheCommandLine) {
    UploadUrl url;
    std::wstring reason;
    ASSERT_TRUE(ParseUploadUrl(L"https://h/p?sentry_key=K3Y&v=7", url, reason));
    EXPECT_EQ(WithoutUploadKey(L"corvane.exe -upload https://h/p?sentry_key=K3Y&v=7 -mm 12", url),
              L"corvane.exe -upload https://h/p?<key removed> -mm 12");
    EXPECT_EQ(WithoutUploadKey(L"corvane.exe -upload \"https://h/p?sentry_key=K3Y&v=7\" 12", url),
              L"corvane.exe -upload \"https://h/p?<key removed>\" 12");
    ASSERT_TRUE(ParseUploadUrl(L"https://h/p", url, reason));
    EXPECT_EQ(WithoutUploadKey(L"corvane.exe -upload https://h/p 12", url), L"corvane.exe -upload https://h/p 12");
}

// A multipart reader written from the form's rules (RFC 7578): the parts
// between the delimiter lines, each with its headers and its content.
struct Part {
    std::map<std::string, std::string> Headers;
    std::string Content;
};

bool ReadMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts) {
    const std::string delimiter = "--" + boundary;
    if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return false;
    size_t at = delimiter.size() + 2;
    for (;;) {
        const size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos) return false;
        Part part;
        for (size_t line = at; line < headersEnd;) {
            size_t end = body.find("\r\n", line);
            if (end > headersEnd) end = headersEnd;
            const std::string header = body.substr(line, end - line);
            const size_t colon = header.find(": ");
            if (colon == std::string::npos) return false;
            part.Headers[header.substr(0, colon)] = header.substr(colon + 2);
            line = end + 2;
        }
        const size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
        if (next == std::string::npos) return false;
        part.Content = body.substr(headersEnd + 4, next - headersEnd - 4);
        parts.push_back(part);
        at = next + 2 + delimiter.size();
        if (body.compare(at, 4, "--\r\n") == 0) return at + 4 == body.size();
        if (body.compare(at, 2, "\r\n") != 0) return false;
        at += 2;
    }
}

TEST(UploadForm, FieldsThenTheFileAsTheCollectorsReadIt) {
    const std::vector<UploadField> fields = {
        {"prod", "w3wp.exe"}, {"ver", "10.0.17763.1"}, {"trigger", "line one\r\nline \"two\""}, {"empty", ""}};
    const UploadForm form = ComposeUploadForm("BoUnDaRy42", fields, "w3wp.exe_270103_120000.dmp");
    // The file's bytes hold line breaks, dashes and zeros.
    const std::string file("MDMP\r\n--Bo\0\r\n-", 15);
    std::vector<Part> parts;
    ASSERT_TRUE(ReadMultipart(form.Head + file + form.Tail, "BoUnDaRy42", parts)) << form.Head << form.Tail;
    ASSERT_EQ(parts.size(), 5u);
    const char* names[] = {"\"prod\"", "\"ver\"", "\"trigger\"", "\"empty\""};
    for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(parts[i].Headers["Content-Disposition"], std::string("form-data; name=") + names[i]);
        EXPECT_EQ(parts[i].Content, fields[i].second);
        EXPECT_EQ(parts[i].Headers.size(), 1u);
    }
    EXPECT_EQ(parts[4].Headers["Content-Disposition"],
              "form-data; name=\"upload_file_minidump\"; filename=\"w3wp.exe_270103_120000.dmp\"");
    EXPECT_EQ(parts[4].Headers["Content-Type"], "application/octet-stream");
    EXPECT_EQ(parts[4].Content, file);
    EXPECT_EQ(FormContentType("BoUnDaRy42"), "multipart/form-data; boundary=BoUnDaRy42");
}

TEST(UploadForm, HeaderParametersCannotBreakOutOfTheirQuotes) {
    const UploadForm form = ComposeUploadForm("B", {{"a\"b\r\nc", "v"}}, "x\\y\".dmp");
    EXPECT_NE(form.Head.find("name=\"a\\\"b  c\"\r\n"), std::string::npos) << form.Head;
    EXPECT_NE(form.Head.find("filename=\"x\\\\y\\\".dmp\"\r\n"), std::string::npos) << form.Head;
}

TEST(UploadForm, BoundariesAreFreshAndCheckedAgainstTheFields) {
    std::string first;
    std::string second;
    ASSERT_TRUE(MakeUploadBoundary(first));
    ASSERT_TRUE(MakeUploadBoundary(second));
    EXPECT_NE(first, second);
    EXPECT_LE(first.size(), 70u);  // the form's limit
    EXPECT_TRUE(BoundaryFitsFields(first, {{"trigger", "x"}}));
    EXPECT_FALSE(BoundaryFitsFields(first, {{"trigger", "a" + first + "b"}}));
    EXPECT_EQ(Utf8(L"caf\u00e9 \u6f22"), "caf\xc3\xa9 \xe6\xbc\xa2");
}

TEST(UploadAnswer, EventIdOfEachCollector) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0"})", "fc6d8c0c43fc4630ad850ee518f1b9d0"},
        {" {\n  \"id\" : \"abc\" ,\"other\":1}", "abc"},
        {R"({"response":"ok","_rxid":"01000000-5e1f-0c00-0000-000000000000"})", "01000000-5e1f-0c00-0000-000000000000"},
        // Nested members are not the answer's own.
        {R"({"detail":{"id":"nested"},"list":[{"id":"x"}],"_rxid":"top"})", "top"},
        {R"({"note":"has \"id\":\"fake\" inside","id":"real"})", "real"},
        {R"({"id":12345})", "12345"},
        {"CrashID=bp-a1b2c3d4-e5f6-4789-abcd-ef0123220103\n", "bp-a1b2c3d4-e5f6-4789-abcd-ef0123220103"},
        {"CrashID=bp-1\r\n", "bp-1"},
        // Text a server controls is cut at the first character that is not
        // printable, and to 128 characters.
        {"{\"id\":\"ab\\u001b[31mc\"}", "ab?[31mc"},
        {"{\"id\":\"x\ny\"}", "x"},
        {"{\"id\":\"" + std::string(300, 'a') + "\"}", std::string(128, 'a')},
        {R"({"detail":"rate limited"})", ""},
        {R"({"id":null})", ""},
        {"OK", ""},
        {"", ""},
        {"{\"id\":\"unterminated", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EventIdFromAnswer(c.first), c.second) << c.first;
}

TEST(UploadAnswer, RetryAfterInSeconds) {
    EXPECT_EQ(ParseRetryAfter(L"1"), 1);
    EXPECT_EQ(ParseRetryAfter(L" 120 "), 120);
    EXPECT_EQ(ParseRetryAfter(L"Wed, 21 Oct 2015 07:28:00 GMT"), -1);
    EXPECT_EQ(ParseRetryAfter(L""), -1);
    EXPECT_EQ(ParseRetryAfter(L"-1"), -1);
    EXPECT_EQ(ParseRetryAfter(L"99999999999999999999"), 86400);
}

UploadAttempt Answered(DWORD status, int retryAfter = -1) {
    UploadAttempt attempt;
    attempt.Kind = UploadAttemptKind::Answered;
    attempt.Status = status;
    attempt.RetryAfterSeconds = retryAfter;
    return attempt;
}

UploadAttempt FailedWith(DWORD error) {
    UploadAttempt attempt;
    attempt.Kind = ClassifyUploadError(error);
    attempt.Error = error;
    return attempt;
}

TEST(UploadDecision, TransientFailuresAreRetriedWithGrowingWaits) {
    struct Case {
        const char* what;
        UploadAttempt outcome;
        int attempt;
        int timeoutsBefore;
        bool uploaded;
        bool retry;
        DWORD waitMs;
    } cases[] = {
        {"200", Answered(200), 1, 0, true, false, 0},
        {"201 on a retry", Answered(201), 3, 0, true, false, 0},
        {"503 first", Answered(503), 1, 0, false, true, 1000},
        {"503 second", Answered(503), 2, 0, false, true, 2000},
        {"500 third", Answered(500), 3, 0, false, true, 4000},
        {"502 last", Answered(502), 4, 0, false, false, 0},
        {"429 Retry-After 1", Answered(429, 1), 1, 0, false, true, 1000},
        {"429 Retry-After 30 on the third", Answered(429, 30), 3, 0, false, true, 30000},
        {"429 without Retry-After", Answered(429), 2, 0, false, true, 2000},
        {"429 Retry-After too long", Answered(429, 61), 1, 0, false, false, 0},
        {"503 Retry-After 5", Answered(503, 5), 1, 0, false, true, 5000},
        {"408", Answered(408), 1, 0, false, true, 1000},
        {"413", Answered(413), 1, 0, false, false, 0},
        {"400", Answered(400), 1, 0, false, false, 0},
        {"401", Answered(401), 1, 0, false, false, 0},
        {"403", Answered(403), 1, 0, false, false, 0},
        {"302", Answered(302), 1, 0, false, false, 0},
        {"refused", FailedWith(12029), 1, 0, false, true, 1000},
        {"refused, socket code", FailedWith(10061), 3, 0, false, true, 4000},
        {"refused last", FailedWith(12029), 4, 0, false, false, 0},
        {"reset", FailedWith(12030), 2, 0, false, true, 2000},
        {"not resolved", FailedWith(12007), 1, 0, false, true, 1000},
        {"first time-out", FailedWith(12002), 1, 0, false, true, 1000},
        {"first time-out, socket code", FailedWith(10060), 2, 0, false, true, 2000},
        {"second time-out", FailedWith(12002), 2, 1, false, false, 0},
        {"certificate", FailedWith(12175), 1, 0, false, false, 0},
        {"secure channel", FailedWith(12157), 1, 0, false, false, 0},
        {"cancelled", FailedWith(12017), 1, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        const UploadDecision decision = DecideUpload(c.outcome, c.attempt, c.timeoutsBefore);
        EXPECT_EQ(decision.Uploaded, c.uploaded) << c.what;
        EXPECT_EQ(decision.Retry, c.retry) << c.what;
        if (c.retry) {
            EXPECT_EQ(decision.WaitMs, c.waitMs) << c.what;
        }
    }
}

TEST(UploadAnswer, LinesSayWhatHappenedAndWhereTheFileIs) {
    EXPECT_EQ(UploadedText(200, "abc", L"https://h/p", L"C:\\d\\x.dmp", true),
              L"uploaded to https://h/p, status 200, event id abc; the file stays at C:\\d\\x.dmp\n");
    EXPECT_EQ(UploadedText(202, "", L"https://h/p", L"C:\\d\\x.dmp", false),
              L"uploaded to https://h/p, status 202; the file is no longer at C:\\d\\x.dmp\n");
    EXPECT_EQ(NotUploadedText(DescribeUploadAttempt(Answered(413)), L"http://h/", L"C:\\x.dmp", true),
              L"not uploaded to http://h/: status 413; the file stays at C:\\x.dmp\n");
    EXPECT_EQ(DescribeUploadAttempt(Answered(429, 3600)), L"status 429, retry asked for after 3600 seconds");
    EXPECT_EQ(DescribeUploadAttempt(FailedWith(12029)), L"no connection: the server cannot be reached");
    EXPECT_EQ(DescribeUploadAttempt(FailedWith(12002)), L"time-out: the server did not answer in time");
    EXPECT_EQ(DescribeUploadAttempt(FailedWith(12175)),
              L"the secure connection failed (error 12175: certificate or TLS)");
    EXPECT_EQ(DescribeUploadAttempt(FailedWith(12157)),
              L"the secure connection failed (error 12157: certificate or TLS)");
    UploadAttempt changed;
    changed.Kind = UploadAttemptKind::FileFailed;
    changed.Error = kUploadFileChanged;
    EXPECT_EQ(DescribeUploadAttempt(changed), L"the dump file was changed while it was sent");
    EXPECT_EQ(RetryText(2, L"status 503", 2000), L"attempt 2 of 4: status 503; trying again in 2 seconds\n");
}

}  // namespace

TEST(UploadUrl, KeysOfEveryUploadInACommandAreTakenOutForShowing) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"\"C:\\corvane.exe\" -mm -upload https://h/p?k=1&v=2 -j \"C:\\d\" %ld %ld %p",
         L"\"C:\\corvane.exe\" -mm -upload https://h/p?<key removed> -j \"C:\\d\" %ld %ld %p"},
        {L"x.exe /UPLOAD \"http://h/p?a b=\\\"c\\\"\" -k", L"x.exe /UPLOAD \"http://h/p?<key removed>\" -k"},
        {L"x.exe -upload http://h/p -upload http://g/q?z", L"x.exe -upload http://h/p -upload http://g/q?<key removed>"},
        {L"winedbg --auto %ld %ld", L"winedbg --auto %ld %ld"},
        {L"x.exe -uploader http://h/p?k", L"x.exe -uploader http://h/p?k"},
        {L"x.exe -upload", L"x.exe -upload"},
    };
    for (const auto& c : cases) EXPECT_EQ(WithoutUploadKeys(c.first), c.second) << c.first;
}
