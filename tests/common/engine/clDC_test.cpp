// The download worker against loopback servers: attempts and pauses, the
// status and error events, ranges written at their positions, servers that
// drop, stall, ignore ranges or change the encoding, the send error loop,
// authorization, certificates, and the resource information.
#include "engine/clDC.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/clHttpDate.h"
#include "rtl/clBase64.h"
#include "rtl/clStrUtils.h"
#include "support/GzipTestData.h"
#include "support/ScriptedHttpServer.h"
#include "support/TlsTestPki.h"
#include "support/clLoopbackServer.h"

namespace cl {
namespace {

using cltest::HttpReply;
using cltest::TScriptedHttpServer;
using cltest::TScriptedReply;

std::string Content(size_t ASize) {
    std::string text(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

std::string ToString(const cltest::Bytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

// What a server does with one request.
struct TFault {
    enum TKind { fkNone, fkDropAfter, fkStallAfter, fkIgnoreRange } Kind = fkNone;
    int64_t Bytes = 0;  // body bytes sent before the drop or stall
};

// Serves one entity with byte ranges, one response per connection, with a
// fault chosen per request. With AGzip it serves the gzip form of the
// content (and ranges of it) to clients that accept gzip.
class TRangeFileServer {
public:
    TRangeFileServer(std::string AContent, std::vector<TFault> AFaults, bool AGzip = false)
        : FContent(std::move(AContent)),
          FGzipped(ToString(cltest::Gzip(cltest::Bytes(FContent.begin(), FContent.end())))),
          FFaults(std::move(AFaults)),
          FGzip(AGzip),
          FServer([this](int AFd) { Serve(AFd); }) {}

    int Port() const { return FServer.Port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/media/file.bin"; }
    const std::string& Gzipped() const { return FGzipped; }
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> guard(FLock);
        return FRequests;
    }

private:
    void Serve(int AFd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(AFd, &c, 1, 0) == 1) head += c;
        TFault fault;
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FRequests.size() < FFaults.size()) fault = FFaults[FRequests.size()];
            FRequests.push_back(head);
        }
        const std::string lower = LowerCase(head);
        const bool gzip = FGzip && lower.find("accept-encoding: gzip") != std::string::npos;
        const std::string& entity = gzip ? FGzipped : FContent;
        std::string status = "200 OK";
        std::string fields;
        std::string body = entity;
        const size_t range = lower.find("\r\nrange: bytes=");
        if (range != std::string::npos && fault.Kind != TFault::fkIgnoreRange) {
            const int64_t first = std::stoll(lower.substr(range + 15));
            const size_t dash = lower.find('-', range + 15);
            int64_t last = static_cast<int64_t>(entity.size()) - 1;
            if (std::isdigit(static_cast<unsigned char>(lower[dash + 1]))) {
                last = std::min(last, static_cast<int64_t>(std::stoll(lower.substr(dash + 1))));
            }
            status = "206 Partial Content";
            body = entity.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
            fields = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                     std::to_string(entity.size()) + "\r\n";
        }
        if (gzip) fields += "Content-Encoding: gzip\r\n";
        const std::string header = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" +
                                   "Accept-Ranges: bytes\r\nLast-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n" + fields +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (fault.Kind == TFault::fkDropAfter || fault.Kind == TFault::fkStallAfter) {
            cltest::TLoopbackServer::SendAll(AFd, header + body.substr(0, static_cast<size_t>(fault.Bytes)));
            while (fault.Kind == TFault::fkStallAfter && !FServer.Stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            shutdown(AFd, SHUT_RDWR);
            return;
        }
        cltest::TLoopbackServer::SendAll(AFd, header + body);
        shutdown(AFd, SHUT_WR);
    }

    std::string FContent;
    std::string FGzipped;
    std::vector<TFault> FFaults;
    bool FGzip;
    mutable std::mutex FLock;
    std::vector<std::string> FRequests;
    cltest::TLoopbackServer FServer;
};

// Everything a worker reported, recorded on the thread that created it.
struct TEventLog {
    std::vector<TclProcessStatus> Statuses;
    std::vector<std::pair<std::string, int>> Errors;
    std::vector<std::string> Order;  // "info" and "data" in the order they came
    std::vector<int64_t> Positions;
    std::string Data;
    bool ZeroAfterEveryChunk = true;
    bool AllOnCreatingThread = true;
    int Terminated = 0;
    TclResourceInfo LastInfo;
};

void Record(TclCustomThreader& AWorker, TEventLog& ALog) {
    const std::thread::id creator = std::this_thread::get_id();
    auto onCreator = [&ALog, creator] {
        if (std::this_thread::get_id() != creator) ALog.AllOnCreatingThread = false;
    };
    AWorker.OnStatusChanged = [&ALog, onCreator](TObject*, TclProcessStatus AStatus) {
        onCreator();
        ALog.Statuses.push_back(AStatus);
    };
    AWorker.OnError = [&ALog, onCreator](TObject*, const std::string& AError, int ACode) {
        onCreator();
        ALog.Errors.emplace_back(AError, ACode);
    };
    AWorker.OnGetResourceInfo = [&ALog, onCreator](TObject*, TclResourceInfo* AInfo) {
        onCreator();
        ALog.Order.push_back("info");
        ALog.LastInfo.Assign(AInfo);
    };
    AWorker.OnDataItemProceed = [&ALog, onCreator](TObject*, TclResourceInfo*, int64_t APosition, const uint8_t* AData,
                                                   int ASize) {
        onCreator();
        if (ALog.Order.empty() || ALog.Order.back() != "data") ALog.Order.push_back("data");
        ALog.Positions.push_back(APosition);
        ALog.Data.append(reinterpret_cast<const char*>(AData), static_cast<size_t>(ASize));
        if (AData[ASize] != 0) ALog.ZeroAfterEveryChunk = false;
    };
    AWorker.OnTerminate = [&ALog, onCreator](TObject*) {
        onCreator();
        ++ALog.Terminated;
    };
}

// Quick settings for loopback servers.
void Tune(TclCustomThreader& AWorker, int ATryCount) {
    AWorker.SetTryCount(ATryCount);
    AWorker.SetTimeOut(3000);
    AWorker.SetReconnectAfter(20);
}

// A download worker for one range, given the item's information, as an item
// sets it up.
void AimAtRange(TclCustomThreader& AWorker, TclResourceInfo& AInfo, int64_t APosition, int64_t ABytes) {
    AWorker.SetResourceInfo(&AInfo);
    AWorker.SetResourcePos(APosition);
    AWorker.SetBytesToProceed(ABytes);
}

void RunToEnd(TclCustomThreader& AWorker) {
    AWorker.Perform();
    AWorker.Wait();
}

// A worker aimed at one range of AUrl, writing into its own stream, with the
// quick settings and every event recorded.
struct TRangeRig {
    TRangeRig(const std::string& AUrl, int ATryCount, int64_t APosition, int64_t ABytes)
        : Worker(AUrl, &Stream, false) {
        Tune(Worker, ATryCount);
        AimAtRange(Worker, Info, APosition, ABytes);
        Record(Worker, Log);
    }
    TMemoryStream Stream;
    TclResourceInfo Info;
    TclDownLoadThreader Worker;
    TEventLog Log;
};

std::string StreamText(TMemoryStream& AStream) {
    return std::string(reinterpret_cast<const char*>(AStream.Memory()), static_cast<size_t>(AStream.GetSize()));
}

std::string ScriptedUrl(const TScriptedHttpServer& AServer, const std::string& APath = "/file.bin") {
    return "http://127.0.0.1:" + std::to_string(AServer.Port()) + APath;
}

const std::string cOkFields =
    "Content-Type: text/plain\r\nLast-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\nAccept-Ranges: bytes\r\n";

// --- attempts, statuses and errors ---

TEST(DownloadWorkerAttempts, A404IsTriedTryCountTimesThenReportedOnce) {
    std::vector<TScriptedReply> script(3, TScriptedReply(HttpReply("HTTP/1.1 404 Not Found", "", "gone")));
    TScriptedHttpServer server(script);
    TclDownLoadThreader worker(ScriptedUrl(server), nullptr, true);
    Tune(worker, 3);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);

    EXPECT_EQ(server.Requests().size(), 3u);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0].first, "HTTP resource access error occured, code = 404");
    EXPECT_EQ(log.Errors[0].second, 404);
    EXPECT_EQ(worker.LastErrorCode(), 404);
    EXPECT_EQ(log.Statuses, (std::vector<TclProcessStatus>{psProcess, psFailed}));
    EXPECT_EQ(log.Terminated, 1);
    EXPECT_TRUE(log.AllOnCreatingThread);
}

TEST(DownloadWorkerAttempts, OneAttemptMeansNoSecondRequest) {
    TScriptedHttpServer server({TScriptedReply(HttpReply("HTTP/1.1 500 Oops", "", "")),
                                TScriptedReply(HttpReply("HTTP/1.1 200 OK", cOkFields, "late"))});
    TclDownLoadThreader worker(ScriptedUrl(server), nullptr, true);
    Tune(worker, 1);
    worker.SetReconnectAfter(60000);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(worker.Status(), psFailed);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0].second, 500);
}

TEST(DownloadWorkerAttempts, StopDuringThePauseEndsTerminatedWithoutError) {
    std::vector<TScriptedReply> script(5, TScriptedReply(HttpReply("HTTP/1.1 503 Busy", "", "")));
    TScriptedHttpServer server(script);
    TclDownLoadThreader worker(ScriptedUrl(server), nullptr, true);
    Tune(worker, 5);
    worker.SetReconnectAfter(600000);
    TEventLog log;
    Record(worker, log);
    worker.Perform();
    std::shared_ptr<TclMessagePump> pump = TclMessagePump::Current();
    while (server.Requests().empty()) pump->Sleep(5);
    worker.Stop();
    worker.Wait();
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(log.Errors.empty());
    EXPECT_EQ(worker.Status(), psTerminated);
    EXPECT_EQ(log.Statuses.back(), psTerminated);
}

TEST(DownloadWorkerAttempts, AnAddressWithoutHostOrKnownSchemeFailsAtOnce) {
    const std::vector<std::pair<std::string, int>> cases = {{"not an address", 12005},
                                                            {"gopher://127.0.0.1:1/x", 12006}};
    for (const auto& [url, code] : cases) {
        TclDownLoadThreader worker(url, nullptr, true);
        Tune(worker, 3);
        TEventLog log;
        Record(worker, log);
        RunToEnd(worker);
        EXPECT_EQ(worker.Status(), psFailed) << url;
        ASSERT_EQ(log.Errors.size(), 1u) << url;
        EXPECT_EQ(log.Errors[0].second, code) << url;
        EXPECT_FALSE(log.Errors[0].first.empty()) << url;
    }
}

TEST(DownloadWorkerAttempts, AFailingStreamEndsTheWorkerWithoutRetry) {
    class TFullDisk : public TMemoryStream {
    public:
        int64_t Write(const void*, int64_t) override { throw EWriteError("No space left on device"); }
    };
    const std::string content = Content(3000);
    TRangeFileServer server(content, {});
    TFullDisk stream;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    Tune(worker, 5);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psFailed);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0], (std::pair<std::string, int>{"No space left on device", 0}));
    // The information request and one data request; no further attempt.
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(DownloadWorkerAttempts, AHandlerExceptionFailsTheWorker) {
    TRangeFileServer server(Content(100), {});
    TMemoryStream stream;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    Tune(worker, 3);
    TEventLog log;
    Record(worker, log);
    worker.OnDataItemProceed = [](TObject*, TclResourceInfo*, int64_t, const uint8_t*, int) {
        throw Exception("handler refused", 7);
    };
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psFailed);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0].first, "handler refused");
    EXPECT_EQ(log.Errors[0].second, 0);
}

TEST(DownloadWorkerLifetime, AWorkerThatFreesItselfCanBeWaitedFor) {
    TRangeFileServer server(Content(500), {});
    TMemoryStream stream;
    auto* worker = new TclDownLoadThreader(server.Url(), &stream, false);
    worker->SetFreeOnTerminate(true);
    TEventLog log;
    Record(*worker, log);
    worker->Perform();
    worker->Wait();  // returns after the worker freed itself
    EXPECT_EQ(log.Terminated, 1);
    EXPECT_EQ(log.Statuses.back(), psSuccess);
    EXPECT_EQ(StreamText(stream), Content(500));
}

// --- ranges and the data written ---

TEST(DownloadWorkerRange, ARangeWritesExactlyItsBytesEvenWhenTheServerSendsMore) {
    const std::string content = Content(5000);
    TRangeFileServer server(content, {{TFault::fkIgnoreRange, 0}});
    TRangeRig rig(server.Url(), 1, 0, 1000);
    rig.Worker.SetBatchSize(300);
    RunToEnd(rig.Worker);

    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("\r\nRange: bytes=0-999\r\n"), std::string::npos);
    EXPECT_EQ(rig.Worker.Status(), psSuccess);
    EXPECT_EQ(StreamText(rig.Stream), content.substr(0, 1000));
    EXPECT_EQ(rig.Log.Data, content.substr(0, 1000));
    EXPECT_EQ(rig.Log.Positions, (std::vector<int64_t>{300, 600, 900, 1000}));
    EXPECT_TRUE(rig.Log.ZeroAfterEveryChunk);
    EXPECT_EQ(rig.Worker.DownloadedBytes(), 1000);
    EXPECT_EQ(rig.Info.StatusCode(), 200);
    EXPECT_EQ(rig.Info.StatusText(), "OK");
}

TEST(DownloadWorkerRange, ACompleteRangeMakesNoRequest) {
    TRangeFileServer server(Content(100), {});
    TMemoryStream stream;
    TclResourceInfo info;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    AimAtRange(worker, info, 0, 0);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(stream.GetSize(), 0);
}

TEST(DownloadWorkerRange, AWholeBodyStartsAtTheStreamStartWithoutRange) {
    const std::string content = Content(20000);
    TRangeFileServer server(content, {});
    TMemoryStream stream;
    stream.WriteBuffer(std::string(50, 'x'));
    TclResourceInfo info;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    worker.SetResourceInfo(&info);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(LowerCase(server.Requests()[0]).find("range:"), std::string::npos);
    EXPECT_EQ(StreamText(stream), content);
    EXPECT_EQ(log.Positions.back(), 20000);
}

TEST(DownloadWorkerRange, ADroppedConnectionContinuesAtTheWorkersPosition) {
    const std::string content = Content(5000);
    TRangeFileServer server(content, {{TFault::fkDropAfter, 400}, {TFault::fkDropAfter, 250}});
    TRangeRig rig(server.Url(), 5, 1000, 1000);
    rig.Stream.SetSize(5000);
    rig.Worker.SetBatchSize(100);
    RunToEnd(rig.Worker);

    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].find("Range: bytes=1000-1999\r\n"), std::string::npos);
    EXPECT_NE(requests[1].find("Range: bytes=1400-1999\r\n"), std::string::npos);
    EXPECT_NE(requests[2].find("Range: bytes=1650-1999\r\n"), std::string::npos);
    EXPECT_EQ(rig.Worker.Status(), psSuccess);
    EXPECT_TRUE(rig.Log.Errors.empty());
    EXPECT_EQ(StreamText(rig.Stream).substr(1000, 1000), content.substr(1000, 1000));
    EXPECT_EQ(rig.Log.Data, content.substr(1000, 1000));
    EXPECT_EQ(rig.Worker.ResourcePos(), 2000);
}

TEST(DownloadWorkerRange, AStalledServerIsAbandonedAndTheRangeCompleted) {
    const std::string content = Content(3000);
    TRangeFileServer server(content, {{TFault::fkStallAfter, 700}});
    TRangeRig rig(server.Url(), 3, 0, 3000);
    rig.Worker.SetTimeOut(300);
    RunToEnd(rig.Worker);
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_NE(server.Requests()[1].find("Range: bytes=700-2999\r\n"), std::string::npos);
    EXPECT_EQ(rig.Worker.Status(), psSuccess);
    EXPECT_EQ(StreamText(rig.Stream), content);
}

TEST(DownloadWorkerRange, AFullAnswerToARangeLaterInTheFileIsRefused) {
    const std::string content = Content(4000);
    TRangeFileServer server(content, {{TFault::fkIgnoreRange, 0}, {TFault::fkIgnoreRange, 0}});
    TRangeRig rig(server.Url(), 2, 2000, 2000);
    rig.Stream.SetSize(4000);
    RunToEnd(rig.Worker);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(rig.Worker.Status(), psFailed);
    ASSERT_EQ(rig.Log.Errors.size(), 1u);
    EXPECT_EQ(StreamText(rig.Stream), std::string(4000, '\0'));
    EXPECT_TRUE(rig.Log.Data.empty());
}

TEST(DownloadWorkerRange, ABodyShorterThanTheRangeIsNotASuccess) {
    // The server announces and sends 10 bytes for a range of 100.
    TScriptedHttpServer server({TScriptedReply(
        HttpReply("HTTP/1.1 206 Partial Content", cOkFields + "Content-Range: bytes 0-9/10\r\n", "0123456789"))});
    TRangeRig rig(ScriptedUrl(server), 1, 0, 100);
    RunToEnd(rig.Worker);
    EXPECT_EQ(rig.Worker.Status(), psFailed);
    ASSERT_EQ(rig.Log.Errors.size(), 1u);
    EXPECT_EQ(rig.Log.Errors[0].second, 12030);
    EXPECT_EQ(StreamText(rig.Stream), "0123456789");
}

// --- the requests a worker makes ---

TEST(DownloadWorkerRequests, WithoutSeparateInformationOneRequestPerAttempt) {
    const std::string content = Content(2000);
    TRangeFileServer server(content, {});
    TMemoryStream stream;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    worker.SetDoNotGetResourceInfo(true);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(log.Order, (std::vector<std::string>{"info", "data"}));
    EXPECT_EQ(log.LastInfo.Size(), 2000);
    EXPECT_EQ(log.LastInfo.Name(), "/media/file.bin");
    EXPECT_EQ(StreamText(stream), content);
}

TEST(DownloadWorkerRequests, TheInformationRequestComesFirstAndItsBodyIsNotStored) {
    const std::string content = Content(2000);
    TRangeFileServer server(content, {});
    TMemoryStream stream;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("GET /media/file.bin HTTP/1.1\r\n"));
    EXPECT_EQ(log.Order, (std::vector<std::string>{"info", "data"}));
    EXPECT_EQ(StreamText(stream), content);
}

TEST(DownloadWorkerRequests, ContentLinesAreLeftOutOfDownloadRequestsOnly) {
    const TStringList lines{"Content-Type: text/xml", "X-My-Content-Length: 4", "Accept: */*",
                            "Referer: http://example.test/"};
    {
        TRangeFileServer server(Content(10), {});
        TMemoryStream stream;
        TclDownLoadThreader worker(server.Url(), &stream, false);
        worker.SetRequestHeader(lines);
        worker.SetDoNotGetResourceInfo(true);
        RunToEnd(worker);
        ASSERT_EQ(server.Requests().size(), 1u);
        const std::string head = LowerCase(server.Requests()[0]);
        EXPECT_EQ(head.find("content-"), std::string::npos);
        EXPECT_NE(head.find("\r\naccept: */*\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nreferer: http://example.test/\r\n"), std::string::npos);
    }
    TScriptedHttpServer server({TScriptedReply(HttpReply("HTTP/1.1 204 No Content", "", ""))});
    TclDeleteThreader deleter(ScriptedUrl(server));
    deleter.SetRequestHeader(lines);
    RunToEnd(deleter);
    EXPECT_EQ(deleter.Status(), psSuccess);
    const std::string head = server.Request(0).Head;
    EXPECT_TRUE(head.starts_with("DELETE /file.bin HTTP/1.1\r\n"));
    EXPECT_NE(head.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
}

TEST(DownloadWorkerRequests, ADeleteThatIsRefusedFails) {
    TScriptedHttpServer server({TScriptedReply(HttpReply("HTTP/1.1 403 Forbidden", "", ""))});
    TclDeleteThreader deleter(ScriptedUrl(server));
    Tune(deleter, 1);
    RunToEnd(deleter);
    EXPECT_EQ(deleter.Status(), psFailed);
    EXPECT_EQ(deleter.LastErrorCode(), 403);
}

TEST(DownloadWorkerRequests, ForcedRetryIsResentNineTimesThenFails) {
    // A server that closes without a word asks for the request again.
    std::vector<TScriptedReply> script(12, TScriptedReply("", {}, true));
    TScriptedHttpServer server(script);
    TclDownLoadThreader worker(ScriptedUrl(server), nullptr, true);
    Tune(worker, 1);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    EXPECT_EQ(server.Requests().size(), 10u);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0].second, 12032);
    EXPECT_EQ(worker.Status(), psFailed);

    std::vector<TScriptedReply> recovering(9, TScriptedReply("", {}, true));
    recovering.push_back(TScriptedReply(HttpReply("HTTP/1.1 200 OK", cOkFields, "fine")));
    TScriptedHttpServer second(recovering);
    TclDownLoadThreader again(ScriptedUrl(second), nullptr, true);
    Tune(again, 1);
    RunToEnd(again);
    EXPECT_EQ(again.Status(), psSuccess);
    EXPECT_EQ(second.Requests().size(), 10u);
}

TEST(DownloadWorkerRequests, AChallengeIsAnsweredWithTheAddressCredentials) {
    // Credentials go out only in answer to a challenge, on every send.
    const std::string challenge = "WWW-Authenticate: Basic realm=\"files\"\r\n";
    const TScriptedReply refusal(HttpReply("HTTP/1.1 401 Unauthorized", challenge, ""));
    TScriptedHttpServer server({refusal, refusal, TScriptedReply(HttpReply("HTTP/1.1 200 OK", cOkFields, "secret"))});
    const std::string url = "http://tester:sesame@127.0.0.1:" + std::to_string(server.Port()) + "/p.txt";
    TMemoryStream stream;
    TclDownLoadThreader worker(url, &stream, false);
    worker.SetDoNotGetResourceInfo(true);
    Tune(worker, 1);
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess) << worker.LastError();
    const std::vector<cltest::TRecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Head.find("Authorization:"), std::string::npos);
    EXPECT_NE(requests[2].Head.find("Authorization: Basic " + Base64Encode(std::string_view("tester:sesame"))),
              std::string::npos);
    EXPECT_EQ(StreamText(stream), "secret");
}

TEST(DownloadWorkerRequests, RepeatedRefusalsAreAFailure) {
    const std::string challenge = "WWW-Authenticate: Basic realm=\"files\"\r\n";
    std::vector<TScriptedReply> script(20, TScriptedReply(HttpReply("HTTP/1.1 401 Unauthorized", challenge, "no")));
    TScriptedHttpServer server(script);
    TMemoryStream stream;
    TclDownLoadThreader worker("http://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/p", &stream, false);
    worker.SetDoNotGetResourceInfo(true);
    Tune(worker, 1);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    EXPECT_LT(server.Requests().size(), 20u);
    EXPECT_EQ(worker.Status(), psFailed);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0].second, 401);
    EXPECT_EQ(stream.GetSize(), 0);
    EXPECT_TRUE(log.Data.empty());
}

TEST(DownloadWorkerRequests, ProxyStringNamesSchemeServerAndPort) {
    TclDownLoadThreader worker("", nullptr, true);
    auto proxyFor = [&](const std::string& AUrl) {
        TclUrlParser parser;
        parser.Parse(AUrl);
        worker.SetURLParser(parser);
        return worker.GetProxyString();
    };
    EXPECT_EQ(proxyFor("http://h/x"), "");
    worker.HttpProxySettings().SetServer("S");
    EXPECT_EQ(proxyFor("http://h/x"), "http=http://S:8080");
    EXPECT_EQ(proxyFor("https://h/x"), "https=https://S:8080");
    worker.HttpProxySettings().SetServer("HTTP://proxy.test");
    worker.HttpProxySettings().SetPort(3128);
    EXPECT_EQ(proxyFor("https://h/x"), "https=HTTP://proxy.test:3128");
    EXPECT_EQ(proxyFor("ftp://h/x"), "");
    worker.FtpProxySettings().SetServer("f");
    EXPECT_EQ(proxyFor("ftp://h/x"), "ftp=ftp://f:21");
}

// --- resource information ---

TclResourceInfo InfoOf(const std::string& AFields) {
    TScriptedHttpServer server({TScriptedReply(HttpReply("HTTP/1.1 200 OK", AFields, std::string(64, 'z')))});
    TclDownLoadThreader worker(ScriptedUrl(server, "/dir/name.flv?x=1"), nullptr, true);
    Tune(worker, 1);
    TEventLog log;
    Record(worker, log);
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess);
    EXPECT_EQ(log.Order, std::vector<std::string>{"info"});
    return log.LastInfo;
}

TEST(DownloadWorkerInformation, ACompleteAnswerDescribesTheResource) {
    const TclResourceInfo info = InfoOf(
        "Content-Type: video/x-flv\r\nLast-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n"
        "Date: Wed, 16 Nov 1994 08:00:00 GMT\r\nAccept-Ranges: bytes\r\n"
        "Content-Disposition: attachment; filename=\"a.flv\"\r\nContent-Encoding: X-GZIP\r\n");
    EXPECT_EQ(info.Size(), 64);
    EXPECT_EQ(info.Name(), "/dir/name.flv");
    EXPECT_DOUBLE_EQ(info.Date(), ParseHttpDate("Tue, 15 Nov 1994 12:45:26 GMT"));
    EXPECT_EQ(info.ContentType(), "video/x-flv");
    EXPECT_EQ(info.ContentDisposition(), "attachment; filename=\"a.flv\"");
    EXPECT_TRUE(info.Compressed());
    EXPECT_TRUE(info.AllowsRandomAccess());
    EXPECT_EQ(info.StatusCode(), 200);
}

TEST(DownloadWorkerInformation, MissingFieldsLeaveNoUsableSize) {
    // No Content-Type.
    EXPECT_EQ(InfoOf("Last-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\nAccept-Ranges: bytes\r\n").Size(), 0);
    // No date and no byte ranges.
    const TclResourceInfo undated = InfoOf("Content-Type: text/plain\r\n");
    EXPECT_EQ(undated.Size(), 0);
    EXPECT_FALSE(undated.AllowsRandomAccess());
    EXPECT_FALSE(undated.Compressed());
    // No date, but byte ranges: the size stands.
    EXPECT_EQ(InfoOf("Content-Type: text/plain\r\nAccept-Ranges: Bytes\r\n").Size(), 64);
    // An unreadable Last-Modified gives way to Date.
    const TclResourceInfo dated =
        InfoOf("Content-Type: text/plain\r\nLast-Modified: yesterday-ish\r\nDate: Wed, 16 Nov 1994 08:00:00 GMT\r\n");
    EXPECT_DOUBLE_EQ(dated.Date(), ParseHttpDate("Wed, 16 Nov 1994 08:00:00 GMT"));
    EXPECT_EQ(dated.Size(), 64);
}

TEST(DownloadWorkerInformation, AssignCopiesOrClears) {
    TclResourceInfo source;
    source.SetSize(10);
    source.SetAllowsRandomAccess(true);
    source.SetName("/n");
    TclResourceInfo copy;
    copy.Assign(&source);
    EXPECT_TRUE(copy.AllowsRandomAccess());
    EXPECT_EQ(copy.Name(), "/n");
    copy.Assign(nullptr);
    EXPECT_EQ(copy.Size(), 0);
    EXPECT_EQ(copy.Name(), "");
    EXPECT_EQ(copy.Date(), 0);
    EXPECT_FALSE(copy.AllowsRandomAccess());
    TclResourceInfo sizeless;
    sizeless.SetAllowsRandomAccess(true);
    EXPECT_FALSE(sizeless.AllowsRandomAccess());
    EXPECT_GT(sizeless.Date(), 0);
}

// --- compressed bodies ---

TEST(DownloadWorkerCompression, ARangeOfAGzipBodyKeepsTheRawBytesForTheCommit) {
    const std::string content = Content(30000);
    TRangeFileServer server(content, {}, true);
    const std::string& gzipped = server.Gzipped();
    TclResourceInfo info;
    info.SetCompressed(true);
    TMemoryStream stream;
    stream.SetSize(static_cast<int64_t>(gzipped.size()));
    TclDownLoadThreader worker(server.Url(), &stream, false);
    worker.SetAllowCompression(true);
    AimAtRange(worker, info, 100, static_cast<int64_t>(gzipped.size()) - 100);
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("Accept-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(StreamText(stream).substr(100), gzipped.substr(100));
}

TEST(DownloadWorkerCompression, WithoutACommitStepTheTransportDecodes) {
    const std::string content = Content(30000);
    TRangeFileServer server(content, {}, true);
    TMemoryStream stream;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    worker.SetAllowCompression(true);
    worker.SetDoNotGetResourceInfo(true);
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess);
    EXPECT_EQ(StreamText(stream), content);
    EXPECT_FALSE(IsBodyDecodedAtCommit(true, true, worker.ResourceInfo()));
}

TEST(DownloadWorkerCompression, AnEncodingOtherThanTheItemExpectsIsRefused) {
    // The information said gzip; the server now sends the plain bytes.
    const std::string content = Content(3000);
    TRangeFileServer server(content, {});
    TclResourceInfo info;
    info.SetCompressed(true);
    TMemoryStream stream;
    TclDownLoadThreader worker(server.Url(), &stream, false);
    Tune(worker, 1);
    worker.SetAllowCompression(true);
    AimAtRange(worker, info, 0, 3000);
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psFailed);
    EXPECT_EQ(stream.GetSize(), 0);
}

TEST(DownloadWorkerCompression, TheCommitDecodesExactlyWhenTheInformationSaidGzip) {
    TclResourceInfo gzip;
    gzip.SetCompressed(true);
    TclResourceInfo plain;
    EXPECT_TRUE(IsBodyDecodedAtCommit(false, true, &gzip));
    EXPECT_FALSE(IsBodyDecodedAtCommit(false, true, &plain));
    EXPECT_FALSE(IsBodyDecodedAtCommit(true, true, &gzip));
    EXPECT_FALSE(IsBodyDecodedAtCommit(false, false, &gzip));
    EXPECT_FALSE(IsBodyDecodedAtCommit(false, true, nullptr));
}

// --- certificates ---

TEST(DownloadWorkerCertificates, AnUnknownAuthorityIsAcceptedOnlyWhenTheFlagsSaySo) {
    cltest::TTestCa untrusted("Untrusted Test CA");
    const cltest::TTestCertificate certificate = untrusted.Issue(cltest::TLeafOptions{});
    // The test server serves one connection at a time: none is kept open.
    const std::string ok = HttpReply("HTTP/1.1 200 OK", cOkFields + "Connection: close\r\n", "tls body");
    {
        TScriptedHttpServer server({TScriptedReply(ok, {}, true), TScriptedReply(ok, {}, true)}, &certificate);
        TclDownLoadThreader worker("https://127.0.0.1:" + std::to_string(server.Port()) + "/x", nullptr, true);
        Tune(worker, 1);
        RunToEnd(worker);
        EXPECT_EQ(worker.Status(), psFailed);
        EXPECT_EQ(worker.LastErrorCode(), 12045);
    }
    TScriptedHttpServer server({TScriptedReply(ok, {}, true), TScriptedReply(ok, {}, true)}, &certificate);
    TMemoryStream stream;
    TclDownLoadThreader worker("https://127.0.0.1:" + std::to_string(server.Port()) + "/x", &stream, false);
    Tune(worker, 1);
    worker.SetDoNotGetResourceInfo(true);
    worker.SetCertificateFlags(TclCertificateFlags{cfIgnoreUnknownAuthority});
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess);
    EXPECT_EQ(StreamText(stream), "tls body");
}

TEST(DownloadWorkerCertificates, AServerAskingForAClientCertificateGetsTheHandlersOne) {
    cltest::TTestCa ca("Client Test CA");
    cltest::TLeafOptions clientOptions;
    clientOptions.ClientAuth = true;
    clientOptions.ServerAuth = false;
    clientOptions.CommonName = "client";
    const cltest::TTestCertificate client = ca.Issue(clientOptions);
    std::unique_ptr<TclCertificate> certificate = TclCertificate::CreateFromPem(client.CertificatePem, client.KeyPem);
    cltest::TServerOptions options;
    options.RequestClientCertificate = true;
    options.RequireClientCertificate = true;
    options.ClientCaPem = ca.CertificatePem();
    cltest::TTlsTestServer server(
        ca.Issue(cltest::TLeafOptions{}),
        [](SSL* ASsl, int) {
            cltest::ReadUntil(ASsl, "\r\n\r\n");
            cltest::WriteAll(ASsl, HttpReply("HTTP/1.1 200 OK", cOkFields + "Connection: close\r\n", "for you"));
        },
        options);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/mine";

    auto run = [&](bool AHandles, TMemoryStream& AStream, int& ACalls) {
        TclDownLoadThreader worker(url, &AStream, false);
        Tune(worker, 1);
        worker.SetDoNotGetResourceInfo(true);
        // The unknown authority is passed first, then the certificate is asked for.
        worker.SetCertificateFlags(TclCertificateFlags{cfIgnoreUnknownAuthority});
        worker.OnGetCertificate = [&](TObject*, TclCertificate*& ACertificate, TclCertificateList& AExtra,
                                      bool& AHandled) {
            ++ACalls;
            EXPECT_EQ(AExtra.Count(), 0);
            if (!AHandles) return;
            ACertificate = certificate.get();
            AHandled = true;
        };
        RunToEnd(worker);
        return std::make_pair(worker.Status(), worker.LastErrorCode());
    };
    TMemoryStream refused;
    int refusedCalls = 0;
    EXPECT_EQ(run(false, refused, refusedCalls), (std::pair<TclProcessStatus, int>{psFailed, 12044}));
    EXPECT_EQ(refusedCalls, 1);
    TMemoryStream stream;
    int calls = 0;
    EXPECT_EQ(run(true, stream, calls), (std::pair<TclProcessStatus, int>{psSuccess, 0}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(StreamText(stream), "for you");
}

}  // namespace
}  // namespace cl

namespace cl {
namespace {

// --- stopping, priority, proxies ---

TEST(DownloadWorkerStop, StopFromAnotherThreadAbandonsAStalledRead) {
    const std::string content = Content(5000);
    TRangeFileServer server(content, {{TFault::fkStallAfter, 100}});
    TRangeRig rig(server.Url(), 3, 0, 5000);
    rig.Worker.SetTimeOut(600000);
    rig.Worker.Perform();
    std::shared_ptr<TclMessagePump> pump = TclMessagePump::Current();
    while (rig.Log.Data.size() < 100) pump->Sleep(5);
    std::thread([&rig] { rig.Worker.Stop(); }).join();
    rig.Worker.Wait();
    EXPECT_EQ(rig.Worker.Status(), psTerminated);
    EXPECT_TRUE(rig.Log.Errors.empty());
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(rig.Log.Data, content.substr(0, 100));
}

// Records the nice value its thread runs with.
class TPriorityProbe : public TclDownLoadThreader {
public:
    using TclDownLoadThreader::TclDownLoadThreader;
    int Nice = 0;

protected:
    void Execute() override {
        Nice = getpriority(PRIO_PROCESS, 0);
        TclDownLoadThreader::Execute();
    }
};

TEST(DownloadWorkerPriority, TheThreadRunsWithTheItemsPriority) {
    TRangeFileServer server(Content(10), {});
    const int own = getpriority(PRIO_PROCESS, 0);
    TPriorityProbe lower(server.Url(), nullptr, true);
    lower.SetPriority(ppLower);
    RunToEnd(lower);
    EXPECT_EQ(lower.Nice, std::min(own + 5, 19));
    EXPECT_EQ(lower.Status(), psSuccess);
    // A raise may be refused; the worker runs anyway.
    TPriorityProbe higher(server.Url(), nullptr, true);
    higher.SetPriority(ppHigher);
    RunToEnd(higher);
    EXPECT_LE(higher.Nice, own);
    EXPECT_EQ(higher.Status(), psSuccess);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
}

TEST(DownloadWorkerProxy, BasicProxyCredentialsGoWithEveryRequest) {
    TScriptedHttpServer proxy({TScriptedReply(HttpReply("HTTP/1.1 200 OK", cOkFields, "via proxy"))});
    TMemoryStream stream;
    TclDownLoadThreader worker("http://files.proxied.example/a/b.bin", &stream, false);
    worker.SetDoNotGetResourceInfo(true);
    Tune(worker, 1);
    worker.HttpProxySettings().SetServer("127.0.0.1");
    worker.HttpProxySettings().SetPort(proxy.Port());
    worker.HttpProxySettings().SetAuthorizationType(atBasic);
    worker.HttpProxySettings().SetUserName("pu");
    worker.HttpProxySettings().SetPassword("pp");
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess) << worker.LastError();
    const std::string head = proxy.Request(0).Head;
    EXPECT_TRUE(head.starts_with("GET http://files.proxied.example/a/b.bin HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nProxy-Authorization: Basic " + Base64Encode(std::string_view("pu:pp")) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(StreamText(stream), "via proxy");
}

TEST(DownloadWorkerProxy, AProxyChallengeIsAnsweredWhenTheTypeIsDetected) {
    const TScriptedReply challenge(
        HttpReply("HTTP/1.1 407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"p\"\r\n", ""));
    TScriptedHttpServer proxy({challenge, challenge, TScriptedReply(HttpReply("HTTP/1.1 200 OK", cOkFields, "ok"))});
    TMemoryStream stream;
    TclDownLoadThreader worker("http://files.proxied.example/c", &stream, false);
    worker.SetDoNotGetResourceInfo(true);
    Tune(worker, 1);
    worker.HttpProxySettings().SetServer("127.0.0.1");
    worker.HttpProxySettings().SetPort(proxy.Port());
    worker.HttpProxySettings().SetUserName("pu");
    worker.HttpProxySettings().SetPassword("pp");
    RunToEnd(worker);
    EXPECT_EQ(worker.Status(), psSuccess) << worker.LastError();
    const std::vector<cltest::TRecordedRequest> requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Head.find("Proxy-Authorization:"), std::string::npos);
    EXPECT_NE(requests.back().Head.find("Proxy-Authorization: Basic "), std::string::npos);
    EXPECT_EQ(StreamText(stream), "ok");
}

}  // namespace
}  // namespace cl
