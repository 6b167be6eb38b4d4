// Parser and writer throughput of JSONValue on a history-like document, against
// QJsonDocument plus conversion, and the memory the parsed value holds.
#include "HistoryDocGen.h"
#include "Wire/JSONValue.h"
#include "Wire/WireEnvelope.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

using namespace nbd;

namespace {

// Converts a QJsonValue tree into a JSONValue by recursion, so the Qt path yields the same type
// the native parser yields. Null and Undefined both become the default JSONValue.
JSONValue fromQt(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return JSONValue();
    case QJsonValue::Bool:
        return JSONValue(v.toBool());
    case QJsonValue::Double:
        return JSONValue(v.toDouble());
    case QJsonValue::String:
        return JSONValue(v.toString());
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        JSONValue::Elements out;
        out.reserve(size_t(a.size()));
        for (const auto &e : a)
            out.push_back(fromQt(e));
        return JSONValue::array(std::move(out));
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        JSONValue::Members out;
        out.reserve(size_t(o.size()));
        for (auto it = o.begin(); it != o.end(); ++it)
            out.emplace_back(it.key(), fromQt(it.value()));
        return JSONValue::object(std::move(out));
    }
    }
    // Reached only for a type the switch does not handle; it gives the same default JSONValue as
    // null.
    return JSONValue();
}

// Runs f `runs` times and keeps the fastest wall time in seconds. With runs of zero it returns the
// 1e9 starting value.
template<class F>
double bestSeconds(int runs, F &&f)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        best = std::min(best, double(t.nsecsElapsed()) / 1e9);
    }
    return best;
}

// Uses glibc's mallinfo2: uordblks counts bytes in use in the arenas and hblkhd counts bytes in
// mmapped blocks, so the sum covers both small and large allocations.
size_t heapInUse()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void print(const char *name, double value, int decimals = 1)
{
    std::printf("%s: %.*f\n", name, decimals, value);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::HistoryDocGen gen;
    const QByteArray doc = gen.page(60000);
    const double mb = double(doc.size()) / (1024.0 * 1024.0);
    std::printf("json.doc_mb: %.1f\n", mb);

    JSONValue parsed;
    double parseS = 1e9;
    for (int i = 0; i < 5; ++i) {
        parsed = JSONValue(); // freeing the previous value is not part of parsing
        QElapsedTimer t;
        t.start();
        // Only the parse itself is timed, and the best of five runs is kept.
        parsed = parseJSON(doc);
        parseS = std::min(parseS, double(t.nsecsElapsed()) / 1e9);
    }
    const double qtS = bestSeconds(3, [&] {
        const QJsonDocument d = QJsonDocument::fromJson(doc);
        // The Qt time includes conversion to JSONValue. The size check aborts if the conversion
        // gave an empty object, so a failed parse cannot pass for a fast one.
        JSONValue v = fromQt(d.object());
        if (v.size() == 0)
            std::abort();
    });
    QByteArray written;
    const double writeS = bestSeconds(5, [&] { written = *parsed.data(); });
    // The written text must parse back to a value equal to parsed, or the benchmark exits with 1.
    if (parseJSON(written) != parsed) {
        std::fprintf(stderr, "writer round trip differs\n");
        return 1;
    }

    // Memory held by one parsed value (fresh parse, measured by the allocator).
    parsed = JSONValue();
    // The previous value has been freed first, so the baseline excludes it. For example, a growth
    // of 30 MB for a 10 MB document gives a ratio of 3.00.
    malloc_trim(0);
    const size_t before = heapInUse();
    JSONValue held = parseJSON(doc);
    const size_t after = heapInUse();
    const double memoryRatio = double(after - before) / double(doc.size());

    // Decoding one event-stream frame of up to 64 KiB on the receiving thread.
    std::vector<double> frameMs;
    for (int i = 0; i < 2000; ++i) {
        // For i = 1 this is 50 + 7919 = 7969, which caps the frame at 7 × 7969 = 55783 bytes. For
        // i = 0 the cap is 350 bytes.
        const int textScale = 50 + (i * 7919) % 9000; // frames from ~0.5 KiB to ~64 KiB
        QByteArray frame =
            QByteArray(R"({"type":"server-request","rpcId":"r","method":"session/event","payload":{"events":[)");
        int k = 0;
        do {
            QByteArray event = gen.event(i * 100 + k + 1);
            // The k > 0 test lets the first event in even when it alone exceeds the cap, so no
            // frame is left empty.
            if (k > 0 && frame.size() + event.size() > std::min(textScale * 7, 64 * 1024 - 16))
                break;
            if (k++ > 0)
                frame += ',';
            frame += event;
        } while (true);
        // Closes the events array, the payload object and the frame object, in that order.
        frame += "]}}";
        QElapsedTimer t;
        t.start();
        // The timing covers parsing and ServerRequest::fromJson only, not building the frame.
        const ServerRequest r = ServerRequest::fromJson(parseJSON(frame));
        frameMs.push_back(double(t.nsecsElapsed()) / 1e6);
        if (r.method.isEmpty())
            std::abort();
    }
    std::sort(frameMs.begin(), frameMs.end());

    print("json.parse_mbps", mb / parseS);
    print("json.qjsondocument_mbps", mb / qtS);
    print("json.parse_ratio", qtS / parseS, 2);
    print("json.write_mbps", double(written.size()) / (1024.0 * 1024.0) / writeS);
    print("json.memory_ratio", memoryRatio, 2);
    // With 2000 sorted samples this reads index 1980, the 1981st smallest.
    print("stream.frame_decode_p99_ms", frameMs[size_t(double(frameMs.size()) * 0.99)], 3);
    // The exit status depends on held, so the measured value stays allocated until the end.
    return held.isObject() ? 0 : 1;
}
