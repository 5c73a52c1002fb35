// The HTTP client against scripted loopback servers: what it writes, byte for
// byte, and how it reads every kind of framing, redirects, authorization,
// keep-alive and failures.
#include "http/clHttp.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/GzipTestData.h"
#include "support/ScriptedHttpServer.h"
#include "support/TlsTestPki.h"
#include "transport/clCertificate.h"
#include "http/clHttpAuth.h"
#include "transport/clIpAddress.h"
#include "http/clHttpRequest.h"
#include "http/clZLibBase.h"
#include "rtl/clStrUtils.h"

using namespace cl;
using namespace cltest;

namespace {

std::string Url(const TScriptedHttpServer& AServer, const std::string& APath = "/") {
    return "http://127.0.0.1:" + std::to_string(AServer.Port()) + APath;
}

std::string Body(TMemoryStream& AStream) { return std::string(AStream.Bytes().begin(), AStream.Bytes().end()); }

// The transport code a call raised, or 0 when it succeeded.
template <class F>
int SocketErrorOf(F AOperation) {
    try {
        AOperation();
    } catch (const EclSocketError& E) {
        return E.ErrorCode();
    }
    return 0;
}

std::string Ok(const std::string& ABody, const std::string& AFields = "") {
    return HttpReply("HTTP/1.1 200 OK", AFields, ABody);
}

// Points a fictional host at the scripted server for the length of a test.
class THostOverride {
public:
    THostOverride(const std::string& AHost, int APort, int ATargetPort) : FHost(AHost), FPort(APort) {
        TclHostOverrides::Add(AHost, APort, "127.0.0.1", ATargetPort);
    }
    ~THostOverride() { TclHostOverrides::Remove(FHost, FPort); }

private:
    std::string FHost;
    int FPort;
};

class TTrustedCa {
public:
    TTrustedCa() { AddTrustAnchorsPem(Ca.CertificatePem()); }
    ~TTrustedCa() { ClearTrustAnchors(); }
    TTestCertificate IssueFor(const std::string& AHost) const {
        TLeafOptions options;
        options.CommonName = AHost;
        options.DnsNames = {AHost};
        return Ca.Issue(options);
    }
    TTestCa Ca;
};

}  // namespace

// ---- What the client writes ----

TEST(HttpRequestWriting, PageFetchWritesExactlyTheSevenLinesOverTls) {
    TTrustedCa ca;
    const TTestCertificate certificate = ca.IssueFor("www.vidsite.example");
    TScriptedHttpServer server({{Ok("<html/>")}}, &certificate);
    THostOverride redirect("www.vidsite.example", 443, server.Port());

    TclHttpRequest request;
    request.Header().SetAccept("*/*");
    request.Header().SetReferer("https://www.vidsite.example/");
    TclHttp http;
    http.SetRequest(&request);
    http.SetUserAgent("Mozilla/5.0 (iPhone; CPU iPhone OS 9_1 like Mac OS X)");
    TStringStream page;
    http.Get("https://www.vidsite.example/video/v170001/?p=2&x=a b", &page);

    EXPECT_EQ(page.DataString(), "<html/>");
    EXPECT_EQ(server.Request(0).Head,
              "GET /video/v170001/?p=2&x=a%20b HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Referer: https://www.vidsite.example/\r\n"
              "Accept-Encoding: gzip\r\n"
              "Host: www.vidsite.example\r\n"
              "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 9_1 like Mac OS X)\r\n"
              "Connection: Keep-Alive\r\n"
              "\r\n");
    EXPECT_TRUE(http.IsTls());
}

TEST(HttpRequestWriting, HostCarriesThePortUnlessItIs80Or443) {
    TScriptedHttpServer server({{Ok("a")}, {Ok("b")}, {Ok("c")}});
    THostOverride on80("plain.example", 80, server.Port());
    THostOverride on443("plain.example", 443, server.Port());
    TclHttp http;
    http.Get("http://plain.example/", nullptr);
    http.Get("http://plain.example:443/", nullptr);
    http.Get(Url(server), nullptr);
    EXPECT_NE(server.Request(0).Head.find("\r\nHost: plain.example\r\n"), std::string::npos);
    EXPECT_NE(server.Request(1).Head.find("\r\nHost: plain.example\r\n"), std::string::npos);
    EXPECT_NE(server.Request(2).Head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"),
              std::string::npos);
}

TEST(HttpRequestWriting, ContentLengthRulesForEmptyAndNonEmptyBodies) {
    TScriptedHttpServer server({{Ok("")}, {Ok("")}, {Ok("")}, {Ok("")}});
    TclHttp http;
    http.SendRequest("GET", Url(server), static_cast<const TStrings*>(nullptr), nullptr, nullptr);
    http.SendRequest("POST", Url(server), static_cast<const TStrings*>(nullptr), nullptr, nullptr);
    TStringStream body("name=value");
    http.SendRequest("PUT", Url(server), static_cast<const TStrings*>(nullptr), &body, nullptr);
    // A length the caller declared for a body that is not there is dropped
    // together with its type.
    TStringList lines{"Content-Type: text/plain", "Content-Length: 5"};
    http.SendRequest("DELETE", Url(server), &lines, nullptr, nullptr);

    EXPECT_EQ(server.Request(0).Head.find("Content-Length"), std::string::npos);
    EXPECT_NE(server.Request(1).Head.find("\r\nContent-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(server.Request(2).Head.find("\r\nContent-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(server.Request(2).Body, "name=value");
    EXPECT_EQ(server.Request(3).Head.find("Content-"), std::string::npos);
}

TEST(HttpRequestWriting, ExpectContinueGoesWithABodyAndTheInterimResponseIsSkipped) {
    // The interim response and the final one arrive in one read.
    TScriptedHttpServer server(
        {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-Final: yes\r\n"
          "Content-Length: 2\r\n\r\nok"}});
    TclHttp http;
    http.SetExpect100Continue(true);
    TStringStream body("payload");
    TMemoryStream response;
    TStringList responseLines;
    http.SendRequest("POST", Url(server), nullptr, &body, &responseLines, &response);

    EXPECT_NE(server.Request(0).Head.find("\r\nExpect: 100-continue\r\n"), std::string::npos);
    EXPECT_EQ(server.Request(0).Body, "payload");
    EXPECT_EQ(http.StatusCode(), 201);
    EXPECT_EQ(http.StatusText(), "Created");
    EXPECT_EQ(responseLines[0], "HTTP/1.1 201 Created");
    EXPECT_EQ(Body(response), "ok");
}

TEST(HttpRequestWriting, CallerLinesKeepTheirFieldsAndAcceptEncodingIsNotDoubled) {
    TScriptedHttpServer server(std::vector<TScriptedReply>{Ok("plain")});
    TclHttp http;
    http.SetAllowCaching(false);
    TStringList lines{"Accept-Encoding: identity", "User-Agent: mine", "X-Custom: 1"};
    TMemoryStream response;
    http.SendRequest("GET", Url(server), &lines, nullptr, &response);
    const std::string head = server.Request(0).Head;
    EXPECT_EQ(head.find("gzip"), std::string::npos);
    EXPECT_NE(head.find("\r\nUser-Agent: mine\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nX-Custom: 1\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(lines.Count(), 3);  // the caller's list is not changed
}

TEST(HttpRequestWriting, CookiesSetByAResponseGoBackAndReplaceTheCallersCookieLine) {
    TScriptedHttpServer server(
        {{Ok("", "Set-Cookie: sid=abc; Path=/\r\nSet-Cookie: lang=en\r\n")}, {Ok("")}, {Ok("")}});
    TclHttp http;
    http.Get(Url(server, "/a"), nullptr);
    EXPECT_EQ(http.ResponseCookies().Count(), 2);
    TStringList lines{"Cookie: stale=1"};
    http.SendRequest("GET", Url(server, "/a/b"), &lines, nullptr, nullptr);
    EXPECT_NE(server.Request(1).Head.find("\r\nCookie: lang=en; sid=abc\r\n"), std::string::npos);
    EXPECT_EQ(server.Request(1).Head.find("stale"), std::string::npos);
    // Without cookies the caller's line goes out as it is.
    http.SetAllowCookies(false);
    http.SendRequest("GET", Url(server, "/"), &lines, nullptr, nullptr);
    EXPECT_NE(server.Request(2).Head.find("\r\nCookie: stale=1\r\n"), std::string::npos);
}

// ---- How the client reads ----

TEST(HttpResponseReading, ChunkedBodyWithExtensionsAndTrailerThenTheConnectionIsReused) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
        "3\r\n123\r\n0\r\nX-Trailer: t\r\n\r\n";
    TScriptedHttpServer server({{chunked, {40, 7, 30}}, {Ok("second")}});
    TclHttp http;
    TMemoryStream first;
    TMemoryStream second;
    http.Get(Url(server), &first);
    http.Get(Url(server), &second);
    EXPECT_EQ(Body(first), "abcdefghijklmnopqrstuvwxyz123");
    EXPECT_EQ(Body(second), "second");
    EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpResponseReading, GzipAndXGzipBodiesArriveDecodedDeflateAsReceived) {
    const Bytes text = SampleText(50000);
    const Bytes packed = Gzip(text);
    const std::string packedText(packed.begin(), packed.end());
    TScriptedHttpServer server(
        {{Ok(packedText, "Content-Encoding: x-gzip\r\n")}, {Ok("raw", "Content-Encoding: deflate\r\n")}});
    TclHttp http;
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(body.Bytes(), text);
    TMemoryStream raw;
    http.Get(Url(server), &raw);
    EXPECT_EQ(Body(raw), "raw");
}

TEST(HttpResponseReading, Http11SuccessWithoutLengthIsReadUntilCloseAnErrorIsEmptyAtOnce) {
    TScriptedHttpServer server({{"HTTP/1.1 200 OK\r\n\r\nuntil the end", {10, 5}, true},
                                {"HTTP/1.1 404 Not Found\r\n\r\nnever read"},
                                {Ok("fresh")}});
    TclHttp http;
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "until the end");
    try {
        http.Get(Url(server), nullptr);
        FAIL() << "a 404 raises";
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.ErrorCode(), 404);
        EXPECT_EQ(E.ResponseText(), "");
    }
    // The 404's unread bytes must not be taken for the next response.
    TMemoryStream next;
    http.Get(Url(server), &next);
    EXPECT_EQ(Body(next), "fresh");
    EXPECT_EQ(server.Accepted(), 3);
}

TEST(HttpResponseReading, AStatusLineWithoutReasonIsReadAndOneThatIsNoneFailsAtOnce) {
    TScriptedHttpServer server({{"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"},
                                {"\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
                                {"SSH-2.0-OpenSSH\r\n"},
                                {"HTTP/1.1 2OO OK\r\n"},
                                {"", {}, true}});
    TclHttp http;
    // A wait would end in the time-out's own code, not in the codes checked.
    http.SetTimeOut(5000);
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "ok");
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_EQ(http.StatusText(), "");
    // Empty lines before a status line are passed over.
    http.Get(Url(server), nullptr);
    EXPECT_EQ(http.StatusCode(), 204);
    EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseNoStatusLine);
    EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseNoStatusLine);
    // Closed before any status line, on a fresh connection: the response is incomplete.
    EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseIncomplete);
}

TEST(HttpResponseReading, InterimAnswersAreSkippedAndEndlessOnesRefused) {
    std::string endless;
    for (int i = 0; i <= kMaxInterimResponses; ++i) endless += "HTTP/1.1 100 Continue\r\n\r\n";
    TScriptedHttpServer server(
        {{"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + Ok("final"), {30, 20}},
         {Ok("next")},
         {endless + Ok("never")}});
    TclHttp http;
    TMemoryStream first;
    http.Get(Url(server), &first);
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_EQ(Body(first), "final");
    TMemoryStream second;
    http.Get(Url(server), &second);
    EXPECT_EQ(Body(second), "next");
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseTooManyInterim);
}

TEST(HttpResponseReading, NoBodyStatusesIgnoreTheirLengthAndTheConnectionIsReused) {
    TScriptedHttpServer server({{"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"},
                                {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"},
                                {Ok("after")}});
    TclHttp http;
    http.SetTimeOut(5000);
    http.Get(Url(server), nullptr);
    EXPECT_EQ(http.StatusCode(), 204);
    http.Get(Url(server), nullptr);
    EXPECT_EQ(http.StatusCode(), 304);
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "after");
    EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpResponseReading, BadOrConflictingContentLengthFailsTheResponse) {
    const std::vector<std::string> lengths = {"-5", "abc", "12x", "99999999999999999999", ""};
    std::vector<TScriptedReply> script;
    for (const std::string& length : lengths) {
        script.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\nhello", {}, true});
    }
    script.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello", {}, true});
    script.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 5, 2\r\n\r\nhello", {}, true});
    script.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 005\r\n\r\nhello", {}, true});
    TScriptedHttpServer server(script);
    TclHttp http;
    for (size_t i = 0; i + 1 < script.size(); ++i) {
        EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseBadLength) << i;
    }
    // Lengths that agree are one length.
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "hello");
}

TEST(HttpResponseReading, GzipBodyCutShortOrNotGzipAtAllIsAnError) {
    const Bytes packed = Gzip(SampleText(20000));
    const std::string cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    TScriptedHttpServer server(
        {{Ok(cut, "Content-Encoding: gzip\r\n")}, {Ok("<html>plain text</html>", "Content-Encoding: gzip\r\n")}});
    TclHttp http;
    for (int i = 0; i < 2; ++i) {
        TMemoryStream body;
        EXPECT_THROW(http.Get(Url(server), &body), EclZLibError) << i;
    }
}

TEST(HttpResponseReading, TrailerFieldsArrivingLateAreReadAndTheConnectionIsReused) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-One: 1\r\n"
        "X-Two: 2\r\n\r\n";
    TScriptedHttpServer server({{chunked, {chunked.find("X-Two")}}, {Ok("second")}});
    TclHttp http;
    http.SetTimeOut(5000);
    TMemoryStream first;
    http.Get(Url(server), &first);
    EXPECT_EQ(Body(first), "hello");
    TMemoryStream second;
    http.Get(Url(server), &second);
    EXPECT_EQ(Body(second), "second");
    EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpResponseReading, TheHeaderLimitHoldsForAHeaderThatHasArrivedWhole) {
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i <= kMaxResponseHeaderLines; ++i) manyLines += "X: 1\r\n";
    std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(static_cast<size_t>(kMaxResponseHeader), 'a');
    TScriptedHttpServer server({{manyLines + "Content-Length: 0\r\n\r\n"}, {huge + "\r\nContent-Length: 0\r\n\r\n"}});
    TclHttp http;
    EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseHeaderTooLarge);
    EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseHeaderTooLarge);
}

TEST(HttpResponseReading, BodiesReadForTheirTextKeepOnlyAPrefix) {
    // 16 MiB of zeros packed into a few KiB: inflated whole it would fill the memory.
    const Bytes bomb = Gzip(Bytes(16 << 20, 0));
    const std::string big(1 << 20, 'r');
    TScriptedHttpServer server({{HttpReply("HTTP/1.1 500 Internal Server Error", "Content-Encoding: gzip\r\n",
                                           std::string(bomb.begin(), bomb.end()))},
                                {HttpReply("HTTP/1.1 302 Found", "Location: /there\r\n", big)},
                                {Ok("there")}});
    TclHttp http;
    try {
        http.Get(Url(server), nullptr);
        FAIL() << "a 500 raises";
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.ErrorCode(), 500);
        EXPECT_LE(E.ResponseText().size(), static_cast<size_t>(kMaxResponseText));
        EXPECT_GT(E.ResponseText().size(), 0u);
    }
    // The redirect's long body is cut, its connection closed, the redirect followed.
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "there");
    EXPECT_EQ(server.Request(2).Head.rfind("GET /there ", 0), 0u);
    EXPECT_EQ(server.Accepted(), 3);
}

TEST(HttpResponseReading, KeepAliveFollowsTheVersionAndConnectionField) {
    TScriptedHttpServer server({{HttpReply("HTTP/1.0 200 OK", "", "a")},
                                {HttpReply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n", "b")},
                                {HttpReply("HTTP/1.1 200 OK", "Connection: close\r\n", "c")},
                                {Ok("d")},
                                {Ok("e")}});
    TclHttp http;
    for (int i = 0; i < 5; ++i) http.Get(Url(server), nullptr);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].Connection, 1);
    EXPECT_EQ(requests[1].Connection, 2);  // HTTP/1.0 without Keep-Alive closed the first
    EXPECT_EQ(requests[2].Connection, 2);
    EXPECT_EQ(requests[3].Connection, 3);  // "close" ended the second
    EXPECT_EQ(requests[4].Connection, 3);

    TScriptedHttpServer other({{Ok("x")}, {Ok("y")}});
    TclHttp noKeep;
    noKeep.SetKeepConnection(false);
    noKeep.Get(Url(other), nullptr);
    noKeep.Get(Url(other), nullptr);
    EXPECT_EQ(other.Accepted(), 2);
    EXPECT_EQ(other.Request(0).Head.find("Connection"), std::string::npos);
}

TEST(HttpResponseReading, AReusedConnectionTheServerClosedIsRetriedOnceOnAFreshOne) {
    TScriptedHttpServer server({{Ok("first")}, TScriptedReply::DropIdleConnection(), {Ok("second")}});
    TclHttp http;
    TMemoryStream first;
    http.Get(Url(server), &first);
    // Let the server's close reach the client before the next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    TMemoryStream second;
    http.Get(Url(server), &second);
    EXPECT_EQ(Body(second), "second");
    EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpResponseReading, ABodyCutShortIsAnErrorNotASuccess) {
    TScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", {}, true},
                                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort", {}, true}});
    TclHttp http;
    for (int i = 0; i < 2; ++i) {
        TMemoryStream body;
        try {
            http.Get(Url(server), &body);
            FAIL() << "a truncated body raises";
        } catch (const EclSocketError& E) {
            EXPECT_EQ(E.ErrorCode(), cResponseIncomplete);
        }
    }
}

TEST(HttpResponseReading, BytesPastTheAnnouncedLengthAreNotPartOfTheBody) {
    TScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA", {}, true}});
    TclHttp http;
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "abc");
}

TEST(HttpResponseReading, HeadReadsNoBodyAndTheConnectionStaysUsable) {
    TScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}, {Ok("after")}});
    TclHttp http;
    TStringList header;
    http.Head(Url(server), &header);
    EXPECT_EQ(http.ResponseHeader().ContentLength(), "1000");
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "after");
    EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpResponseReading, ProgressEventsCountTheBody) {
    const std::string big(100000, 'x');
    TScriptedHttpServer server(std::vector<TScriptedReply>{Ok(big)});
    TclHttp http;
    int64_t last = 0;
    int64_t total = 0;
    int events = 0;
    http.OnReceiveProgress = [&](TObject*, int64_t ADone, int64_t ATotal) {
        EXPECT_GE(ADone, last);
        last = ADone;
        total = ATotal;
        ++events;
    };
    http.Get(Url(server), nullptr);
    EXPECT_EQ(last, 100000);
    EXPECT_EQ(total, 100000);
    EXPECT_GE(events, 1);
}

TEST(HttpResponseReading, HeaderHandlerCancelEndsTheCallWithoutBodyAndClosesTheConnection) {
    TScriptedHttpServer server({{Ok("unwanted body")}, {Ok("next")}});
    TclHttp http;
    http.OnReceiveHeader = [](TObject*, const std::string&, const std::string&, const TStrings&, TclCookieList&,
                              bool& Cancel) { Cancel = true; };
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(body.GetSize(), 0);
    EXPECT_FALSE(http.Active());
}

// ---- Redirects ----

TEST(HttpRedirects, A302ToAPostIsFollowedWithAnEmptyGet) {
    TScriptedHttpServer server({{HttpReply("HTTP/1.1 302 Found", "Location: /next\r\n", "moved")}, {Ok("done")}});
    TclHttp http;
    TStringList lines{"Content-Type: application/x-www-form-urlencoded"};
    TStringStream body("a=1&b=2");
    TMemoryStream response;
    http.SendRequest("POST", Url(server, "/form"), &lines, &body, &response);
    const TRecordedRequest second = server.Request(1);
    EXPECT_EQ(second.Head.rfind("GET /next HTTP/1.1\r\n", 0), 0u) << second.Head;
    EXPECT_EQ(second.Head.find("Content-"), std::string::npos);
    EXPECT_EQ(second.Body, "");
    EXPECT_EQ(Body(response), "done");
    EXPECT_EQ(http.Url().AbsoluteUri(), Url(server, "/next"));
}

TEST(HttpRedirects, A307RepeatsThePostWithItsBodyFromWhereItStarted) {
    TScriptedHttpServer server(
        {{HttpReply("HTTP/1.1 307 Temporary Redirect", "Location: /again\r\n", "")}, {Ok("done")}});
    TclHttp http;
    TStringStream body("skip:payload");
    body.SetPosition(5);
    http.SendRequest("POST", Url(server), static_cast<const TStrings*>(nullptr), &body, nullptr);
    EXPECT_EQ(server.Request(0).Body, "payload");
    EXPECT_EQ(server.Request(1).Head.rfind("POST /again HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(server.Request(1).Body, "payload");
}

TEST(HttpRedirects, TheSixteenthRedirectRaisesWithItsCodeAndZeroMeansUnlimited) {
    std::vector<TScriptedReply> loop;
    for (int i = 0; i < 20; ++i) loop.push_back({HttpReply("HTTP/1.1 301 Moved", "Location: /r\r\n", "")});
    loop.push_back({Ok("end")});
    TScriptedHttpServer server(loop);
    TclHttp http;
    try {
        http.Get(Url(server), nullptr);
        FAIL() << "the redirect limit raises";
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.ErrorCode(), 301);
        EXPECT_EQ(E.Message(), "HTTP/1.1 301 Moved");
    }
    EXPECT_EQ(server.Requests().size(), 16u);
    http.SetMaxRedirects(0);
    TMemoryStream body;
    http.Get(Url(server), &body);  // the last four redirects, then the page
    EXPECT_EQ(Body(body), "end");
}

TEST(HttpRedirects, WithRedirectsOffA301RaisesAfterItsBodyWasRead) {
    TScriptedHttpServer server(
        std::vector<TScriptedReply>{HttpReply("HTTP/1.1 301 Moved Permanently", "Location: /x\r\n", "see /x")});
    TclHttp http;
    http.SetAllowRedirects(false);
    try {
        http.Get(Url(server), nullptr);
        FAIL();
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.ErrorCode(), 301);
        EXPECT_EQ(E.ResponseText(), "see /x");
    }
}

TEST(HttpRedirects, AuthorizationIsDroppedOnlyWhenLeavingTheFolder) {
    TScriptedHttpServer server({{HttpReply("HTTP/1.1 302 Found", "Location: /dir/sub/page\r\n", "")},
                                {HttpReply("HTTP/1.1 302 Found", "Location: /other/page\r\n", "")},
                                {Ok("")}});
    TclHttp http;
    http.SetAuthorization("Bearer token");
    http.Get(Url(server, "/dir/start"), nullptr);
    EXPECT_NE(server.Request(0).Head.find("\r\nAuthorization: Bearer token\r\n"), std::string::npos);
    EXPECT_NE(server.Request(1).Head.find("\r\nAuthorization: Bearer token\r\n"), std::string::npos);
    EXPECT_EQ(server.Request(2).Head.find("Authorization"), std::string::npos);
}

TEST(HttpRedirects, TheRedirectHandlerCanDeclineOrTakeOver) {
    TScriptedHttpServer server(std::vector<TScriptedReply>{HttpReply("HTTP/1.1 302 Found", "Location: /x\r\n", "")});
    TclHttp http;
    http.SetSilentHTTP(true);
    http.OnRedirect = [](TObject*, TStrings&, int, const TclHttpResponseHeader&, const TStrings&, std::string&,
                         bool& CanRedirect, bool& Handled) {
        CanRedirect = false;
        Handled = true;
    };
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(http.StatusCode(), 302);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// ---- Failure statuses ----

TEST(HttpFailures, A404RaisesWithTheBodyTextOrSilentlyHandsOverTheRawBody) {
    const std::string page = "<h1>Not here</h1>\r\nline two";
    TScriptedHttpServer server(
        {{HttpReply("HTTP/1.1 404 Not Found", "", page)}, {HttpReply("HTTP/1.1 404 Not Found", "", page)}});
    TclHttp http;
    try {
        http.Get(Url(server), nullptr);
        FAIL();
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.Message(), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(E.ErrorCode(), 404);
        EXPECT_EQ(E.ResponseText(), page);
    }
    http.SetSilentHTTP(true);
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(http.StatusCode(), 404);
    EXPECT_EQ(Body(body), page);
}

TEST(HttpFailures, AStalledServerEndsInATimeOutAndTheNextCallStartsClean) {
    TScriptedHttpServer server({TScriptedReply::Stalled(), {Ok("fine")}});
    TclHttp http;
    http.SetTimeOut(300);
    EXPECT_THROW(http.Get(Url(server), nullptr), EclSocketError);
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "fine");
}

TEST(HttpFailures, ARefusedConnectionRaisesTheSocketError) {
    int port;
    {
        TScriptedHttpServer server({});
        port = server.Port();
    }
    TclHttp http;
    try {
        http.Get("http://127.0.0.1:" + std::to_string(port) + "/", nullptr);
        FAIL();
    } catch (const EclSocketError& E) {
        EXPECT_EQ(E.ErrorCode(), 10061);
    }
}

// ---- Authorization ----

TEST(HttpAuthorization, BasicChallengeIsAnsweredOnAFreshConnection) {
    TScriptedHttpServer server(
        {{HttpReply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n", "")}, {Ok("secret")}});
    TclHttp http;
    http.SetUserName("Aladdin");
    http.SetPassword("open sesame");
    TMemoryStream body;
    http.Get(Url(server), &body);
    EXPECT_EQ(Body(body), "secret");
    EXPECT_NE(server.Request(1).Head.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
              std::string::npos);
    EXPECT_EQ(server.Request(1).Connection, 2);
}

TEST(HttpAuthorization, BasicUpFrontAndCredentialsFromTheUrl) {
    TScriptedHttpServer server(std::vector<TScriptedReply>{Ok("")});
    TclHttp http;
    http.SetAuthorizationType(atBasic);
    http.Get("http://Aladdin:open%20sesame@127.0.0.1:" + std::to_string(server.Port()) + "/", nullptr);
    EXPECT_NE(server.Request(0).Head.find("\r\nAuthorization: Basic "), std::string::npos);
}

TEST(HttpAuthorization, DigestAnswerVerifiesWithTheServersValues) {
    const std::string challenge =
        "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n";
    TScriptedHttpServer server({{HttpReply("HTTP/1.1 401 Unauthorized", challenge, "")}, {Ok("in")}});
    TclHttp http;
    http.SetUserName("Mufasa");
    http.SetPassword("Circle Of Life");
    http.Get(Url(server, "/dir/index.html"), nullptr);

    const std::string head = server.Request(1).Head;
    const size_t at = head.find("\r\nAuthorization: Digest ");
    ASSERT_NE(at, std::string::npos) << head;
    const std::string value = head.substr(at + 17, head.find("\r\n", at + 2) - at - 17);
    auto item = [&](const std::string& AName) {
        const size_t p = value.find(AName + "=");
        std::string v = value.substr(p + AName.size() + 1);
        v = v.substr(0, v.find(','));
        if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
        return v;
    };
    EXPECT_EQ(item("username"), "Mufasa");
    EXPECT_EQ(item("uri"), "/dir/index.html");
    EXPECT_EQ(item("qop"), "auth");
    EXPECT_EQ(item("nc"), "00000001");
    EXPECT_EQ(item("opaque"), "5ccc069c403ebaf9f0171e9517f40e41");
    const std::string ha1 = HttpDigestMd5("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string ha2 = HttpDigestMd5("GET:/dir/index.html");
    const std::string expected =
        HttpDigestMd5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + item("cnonce") + ":auth:" + ha2);
    EXPECT_EQ(item("response"), expected);
    EXPECT_EQ(server.Request(1).Connection, 1);  // Digest keeps the connection
}

TEST(HttpAuthorization, WithoutCredentialsOrPastTheLimitThe401IsRaised) {
    const std::string basic = "WWW-Authenticate: Basic realm=\"x\"\r\n";
    std::vector<TScriptedReply> script;
    for (int i = 0; i < 4; ++i) script.push_back({HttpReply("HTTP/1.1 401 Unauthorized", basic, "denied")});
    TScriptedHttpServer server(script);
    TclHttp http;
    try {
        http.Get(Url(server), nullptr);
        FAIL();
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.ErrorCode(), 401);
        EXPECT_EQ(E.ResponseText(), "denied");
    }
    http.SetUserName("u");
    http.SetMaxAuthRetries(2);
    EXPECT_THROW(http.Get(Url(server), nullptr), EclHttpError);
    EXPECT_EQ(server.Requests().size(), 4u);  // one, then the first and two answers
}

// ---- Proxy ----

TEST(HttpProxy, PlainRequestsGoToTheProxyWithTheAbsoluteAddress) {
    TScriptedHttpServer proxy(std::vector<TScriptedReply>{Ok("via proxy")});
    TclHttp http;
    http.ProxySettings().SetServer("127.0.0.1");
    http.ProxySettings().SetPort(proxy.Port());
    TMemoryStream body;
    http.Get("http://www.vidsite.example/page", &body);
    EXPECT_EQ(Body(body), "via proxy");
    const std::string head = proxy.Request(0).Head;
    EXPECT_EQ(head.rfind("GET http://www.vidsite.example/page HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nHost: www.vidsite.example\r\n"), std::string::npos);
}

namespace {

// A proxy that answers CONNECT and then relays bytes both ways to the origin;
// it records the CONNECT request's head.
class TTunnelProxy {
public:
    explicit TTunnelProxy(int AOriginPort) : FServer([this, AOriginPort](int AFd) { Serve(AFd, AOriginPort); }) {}
    int Port() const { return FServer.Port(); }
    std::string ConnectHead() const {
        std::lock_guard<std::mutex> guard(FLock);
        return FConnectHead;
    }

private:
    void Serve(int AFd, int AOriginPort) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(AFd, &c, 1, 0) == 1) head += c;
        {
            std::lock_guard<std::mutex> guard(FLock);
            FConnectHead = head;
        }
        TLoopbackServer::SendAll(AFd, "HTTP/1.0 200 Connection established\r\n\r\n");
        const int upstream = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(AOriginPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        pollfd fds[2] = {{AFd, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buf[16384];
        for (;;) {
            if (poll(fds, 2, 2000) <= 0) break;
            const int from = (fds[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
            const ssize_t n = recv(fds[from].fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            TLoopbackServer::SendAll(fds[1 - from].fd, std::string(buf, static_cast<size_t>(n)));
        }
        close(upstream);
    }

    mutable std::mutex FLock;
    std::string FConnectHead;
    TLoopbackServer FServer;
};

}  // namespace

TEST(HttpProxy, HttpsGoesThroughAConnectTunnel) {
    TTrustedCa ca;
    const TTestCertificate certificate = ca.IssueFor("www.vidsite.example");
    TScriptedHttpServer origin({{Ok("secret page")}}, &certificate);
    TTunnelProxy proxy(origin.Port());
    TclHttp http;
    http.ProxySettings().SetServer("127.0.0.1");
    http.ProxySettings().SetPort(proxy.Port());
    TMemoryStream body;
    http.Get("https://www.vidsite.example/page", &body);
    EXPECT_EQ(Body(body), "secret page");
    EXPECT_EQ(proxy.ConnectHead().rfind("CONNECT www.vidsite.example:443 HTTP/1.0\r\n", 0), 0u) << proxy.ConnectHead();
    EXPECT_EQ(origin.Request(0).Head.rfind("GET /page HTTP/1.1\r\n", 0), 0u);
    // The tunnel leaves caching off and the connection kept.
    EXPECT_FALSE(http.AllowCaching());
}

TEST(HttpProxy, ProxyCredentialsGoOnTheConnectOnlyAndA407InsideTheTunnelIsTheOrigins) {
    TTrustedCa ca;
    const TTestCertificate certificate = ca.IssueFor("www.vidsite.example");
    TScriptedHttpServer origin(
        {{HttpReply("HTTP/1.1 407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"o\"\r\n", "")}},
        &certificate);
    TTunnelProxy proxy(origin.Port());
    TclHttp http;
    http.ProxySettings().SetServer("127.0.0.1");
    http.ProxySettings().SetPort(proxy.Port());
    http.ProxySettings().SetAuthorizationType(atBasic);
    http.ProxySettings().SetUserName("proxyuser");
    http.ProxySettings().SetPassword("proxysecret");
    try {
        http.Get("https://www.vidsite.example/page", nullptr);
        FAIL() << "the origin's 407 raises";
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.ErrorCode(), 407);
    }
    EXPECT_NE(proxy.ConnectHead().find("\r\nProxy-Authorization: Basic "), std::string::npos) << proxy.ConnectHead();
    ASSERT_EQ(origin.Requests().size(), 1u);
    EXPECT_EQ(origin.Request(0).Head.find("Proxy-Authorization"), std::string::npos) << origin.Request(0).Head;
}

TEST(HttpProxy, TheAbsoluteAddressSentToAProxyCarriesNoUserInformation) {
    TScriptedHttpServer proxy(std::vector<TScriptedReply>{Ok("via proxy")});
    TclHttp http;
    http.ProxySettings().SetServer("127.0.0.1");
    http.ProxySettings().SetPort(proxy.Port());
    http.Get("http://user:secret@www.vidsite.example/page", nullptr);
    const std::string head = proxy.Request(0).Head;
    EXPECT_EQ(head.rfind("GET http://www.vidsite.example/page HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("secret@"), std::string::npos);
}

TEST(HttpRequestWriting, LineBreaksInTheMethodOrAHeaderLineAreRefusedBeforeAnythingIsSent) {
    TScriptedHttpServer server(std::vector<TScriptedReply>{Ok("")});
    TclHttp http;
    TStringList injected{"X-Note: a\r\nX-Evil: 1"};
    EXPECT_EQ(SocketErrorOf([&] { http.SendRequest("GET", Url(server), &injected, nullptr, nullptr); }),
              cRequestInvalid);
    TStringList bareLf{"X-Note\n: a"};
    EXPECT_EQ(SocketErrorOf([&] { http.SendRequest("GET", Url(server), &bareLf, nullptr, nullptr); }), cRequestInvalid);
    EXPECT_EQ(SocketErrorOf([&] {
                  http.SendRequest("GET / HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET", Url(server),
                                   static_cast<const TStrings*>(nullptr), nullptr, nullptr);
              }),
              cRequestInvalid);
    // A request object refuses such a value itself, when it builds its lines.
    TclHttpRequest request;
    request.Header().SetReferer("http://a.example/\r\nX-Evil: 1");
    EXPECT_ANY_THROW(http.Get(Url(server), &request, static_cast<TStream*>(nullptr)));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(server.Accepted(), 0);
}

TEST(HttpAuthorization, PercentEscapesInTheAddressCredentialsAreDecoded) {
    TScriptedHttpServer server(std::vector<TScriptedReply>{Ok("")});
    TclHttp http;
    http.SetAuthorizationType(atBasic);
    http.Get("http://u%40x:p%3Aw%25@127.0.0.1:" + std::to_string(server.Port()) + "/", nullptr);
    // "u@x:p:w%"
    EXPECT_NE(server.Request(0).Head.find("\r\nAuthorization: Basic dUB4OnA6dyU=\r\n"), std::string::npos)
        << server.Request(0).Head;
}

TEST(HttpAuthorization, CredentialsAreNotGivenToTheHostARedirectNames) {
    const std::string challenge = "WWW-Authenticate: Basic realm=\"other\"\r\n";
    TScriptedHttpServer other({{HttpReply("HTTP/1.1 401 Unauthorized", challenge, "")}, {Ok("took the password")}});
    THostOverride otherHost("other.example", 80, other.Port());
    TScriptedHttpServer origin({{HttpReply("HTTP/1.1 401 Unauthorized", challenge, "")},
                                {HttpReply("HTTP/1.1 302 Found", "Location: http://other.example/collect\r\n", "")}});
    TclHttp http;
    http.SetUserName("alice");
    http.SetPassword("secret");
    try {
        http.Get(Url(origin, "/private"), nullptr);
        FAIL() << "the other host's challenge is not answered";
    } catch (const EclHttpError& E) {
        EXPECT_EQ(E.ErrorCode(), 401);
    }
    // The origin got them on its own challenge; the other host never did.
    EXPECT_NE(origin.Request(1).Head.find("\r\nAuthorization: Basic "), std::string::npos);
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(other.Request(0).Head.find("Authorization"), std::string::npos) << other.Request(0).Head;
}

// ---- Text forms and request objects ----

TEST(HttpTextForms, GetIntoLinesDecodesWithTheResponseCharset) {
    const std::string latin = "caf\xe9\r\nna\xefve";
    TScriptedHttpServer server({{Ok(latin, "Content-Type: text/plain; charset=iso-8859-1\r\n")},
                                {Ok("caf\xc3\xa9", "Content-Type: text/plain\r\n")}});
    TclHttp http;
    TStringList lines;
    http.Get(Url(server), lines);
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines[0], "caf\xc3\xa9");
    EXPECT_EQ(lines[1], "na\xc3\xafve");
    http.SetCharSet("utf-8");
    http.Get(Url(server), lines);
    EXPECT_EQ(lines[0], "caf\xc3\xa9");
}

TEST(HttpTextForms, PutClearsAcceptAndSetsTheContentType) {
    TScriptedHttpServer server(std::vector<TScriptedReply>{Ok("stored")});
    TclHttp http;
    TStringStream source("{\"a\":1}");
    TMemoryStream response;
    http.Put(Url(server, "/doc"), "application/json", &source, &response);
    const std::string head = server.Request(0).Head;
    EXPECT_EQ(head.rfind("PUT /doc HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(head.find("Accept:"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(server.Request(0).Body, "{\"a\":1}");
}

TEST(HttpTextForms, TheClientForgetsARequestObjectThatIsDestroyed) {
    TclHttp http;
    {
        TclHttpRequest request;
        http.SetRequest(&request);
        EXPECT_EQ(http.Request(), &request);
    }
    EXPECT_EQ(http.Request(), nullptr);
    http.CookieManager();  // the own store exists
    const TclCookieManager* gone;
    {
        TclCookieManager shared;
        gone = &shared;
        http.SetCookieManager(&shared);
        EXPECT_EQ(http.CookieManager(), &shared);
    }
    // The destroyed store is forgotten; a new own one takes its place.
    EXPECT_NE(http.CookieManager(), gone);
}

TEST(HttpTextForms, AFormFetchedByAddressFillsTheRequestAndResolvesItsAction) {
    const std::string page =
        "<html><body><form action=\"post.php?x=1\" method=post>"
        "<input name=user value=\"me\"><input type=hidden name=token value=t1>"
        "<input type=submit name=go value=Send></form></body></html>";
    TScriptedHttpServer server({{Ok(page)}, {Ok("<p>no forms</p>")}});
    TclHttpRequest request;
    EXPECT_EQ(request.BuildFormPostRequestByUrl(Url(server, "/dir/page.html")), Url(server, "/dir/post.php?x=1"));
    ASSERT_NE(request.Items().FormFieldByName("token"), nullptr);
    EXPECT_EQ(request.Items().FormFieldByName("token")->FieldValue(), "t1");
    EXPECT_EQ(request.RequestSource()[0], "user=me&token=t1&go=Send");
    EXPECT_EQ(request.BuildFormPostRequestByUrl(Url(server, "/none")), "");
}

TEST(HttpResponseReading, AHeaderThatNeverEndsIsRefusedBeforeItFillsTheMemory) {
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < static_cast<size_t>(kMaxResponseHeader) + 100000) endless += "X-Filler: 0123456789\r\n";
    TScriptedHttpServer server(std::vector<TScriptedReply>{endless});
    TclHttp http;
    try {
        http.Get(Url(server), nullptr);
        FAIL() << "an endless header raises";
    } catch (const EclSocketError& E) {
        EXPECT_EQ(E.ErrorCode(), cResponseHeaderTooLarge);
    }
}

TEST(HttpResponseReading, AStatusLineThatNeverEndsMeetsTheSameLimit) {
    const std::string endless = "HTTP/1.1 200 " + std::string(static_cast<size_t>(kMaxResponseHeader) + 100000, 'a');
    TScriptedHttpServer server(std::vector<TScriptedReply>{endless});
    TclHttp http;
    EXPECT_EQ(SocketErrorOf([&] { http.Get(Url(server), nullptr); }), cResponseHeaderTooLarge);
}
