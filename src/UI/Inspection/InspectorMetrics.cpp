/*
 * Turns session stats and token usage into display strings for two places. The inspector's rows
 * get decimals from std::to_chars, so they read alike in every locale. The one-line run summary
 * rounds its numbers the same way and then respells them through QLocale. cacheShare is the one
 * computation both sides use. summarySegments builds the summary's segments in a fixed order, and
 * toolTip joins whatever segments it is given.
 */
#include "UI/Inspection/InspectorMetrics.h"

#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/PlainToolTip.h"

#include <QLocale>
#include <QTextDocument>

#include <charconv>
#include <cmath>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// Fixed decimals rounded as printf rounds (ties to even on the binary value), without
// following the C locale that QApplication sets.
std::string fixedDigits(double value, int decimals)
{
    // The largest finite double has 309 integer digits, so 400 bytes leave room for the 0 or 1
    // decimals the callers ask for. If to_chars still reports too little room, the result falls
    // back to "0".
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc())
        return "0";
    return std::string(buffer, end);
}

QString fixed(double value, int decimals)
{
    return QString::fromStdString(fixedDigits(value, decimals));
}

// The same digits in the current locale's spelling (decimal sign, grouping).
QString localized(double value, int decimals)
{
    if (!std::isfinite(value))
        return QLocale().toString(value, 'f', decimals);
    // The rounding happens here, not in QLocale: 0.125 with two decimals becomes "0.12" by
    // to_chars. That parsed-back value is then only respelled, so the localized digits match the
    // fixed ones. Non-finite values skip this step.
    const std::string digits = fixedDigits(value, decimals);
    double rounded = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), rounded);
    return QLocale().toString(rounded, 'f', decimals);
}

// Returns a reference to one of the arguments: the preset when it holds a value, else the sandbox
// mode, which may itself be empty.
const std::optional<QString> &presetValue(const std::optional<QString> &preset, const std::optional<QString> &sandbox)
{
    return preset ? preset : sandbox;
}

} // namespace

QString shownAsPlainText(const QString &text)
{
    return plainToolTipAsGiven(text);
}

namespace InspectorMetrics {

QString integer(qint64 value)
{
    return QLocale().toString(value);
}

QString duration(qint64 ms)
{
    // For example, 1500 ms becomes 1.5 s, shown "1.5 秒", and 90000 ms becomes 90 s, shown "1.5 分".
    if (ms <= 999)
        return QString::number(ms) + u" ms"_s;
    const double s = double(ms) / 1000.0;
    if (s < 60)
        return fixed(s, 1) + u" 秒"_s;
    return fixed(s / 60.0, 1) + u" 分"_s;
}

std::optional<QString> averageTTFT(const SessionStats &stats)
{
    // A missing figure, or a step count of zero or less, gives no value, so the division never
    // runs on zero. For example, 3000 ms over 2 steps is 1.5 s, shown "1.5 秒".
    if (!stats.ttftMs || !stats.ttftSteps || *stats.ttftSteps <= 0)
        return std::nullopt;
    return fixed(double(*stats.ttftMs) / double(*stats.ttftSteps) / 1000.0, 1) + u" 秒"_s;
}

std::optional<QString> throughput(const SessionStats &stats)
{
    // For example, 500 tokens over 2000 ms gives 500 × 1000 / 2000 = 250, shown "250 tok/s".
    if (!stats.decodeMs || !stats.decodeTokens || *stats.decodeMs <= 0)
        return std::nullopt;
    return fixed(double(*stats.decodeTokens) * 1000.0 / double(*stats.decodeMs), 0) + u" tok/s"_s;
}

std::optional<double> cacheShare(const TokenUsage &usage)
{
    if (!usage.cacheReadTokens)
        return std::nullopt;
    qint64 total = 0;
    double share = 0;
    // When the 64-bit sum overflows, it is redone in doubles instead of wrapping to a negative
    // total. For example, 300 input and 100 cache-read tokens give 100 / 400 = 0.25, returned as
    // 25.
    if (__builtin_add_overflow(usage.inputTokens, *usage.cacheReadTokens, &total)) {
        const double wide = double(usage.inputTokens) + double(*usage.cacheReadTokens);
        if (wide <= 0)
            return std::nullopt;
        share = double(*usage.cacheReadTokens) / wide;
    } else {
        if (total <= 0)
            return std::nullopt;
        share = double(*usage.cacheReadTokens) / double(total);
    }
    return share * 100.0;
}

std::optional<QString> cacheHitRate(const TokenUsage &usage)
{
    const auto share = cacheShare(usage);
    if (!share)
        return std::nullopt;
    return fixed(*share, 0) + u'%';
}

QString permissionLabel(const std::optional<QString> &permissionPreset, const std::optional<QString> &sandboxMode)
{
    const auto &value = presetValue(permissionPreset, sandboxMode);
    if (!value)
        return u"默认"_s;
    if (*value == u"read-only")
        return u"只读"_s;
    if (*value == u"workspace-write")
        return u"工作区写入"_s;
    if (*value == u"danger-full-access")
        return u"完全访问"_s;
    // An unknown preset or mode is shown as its raw string.
    return *value;
}

QString permissionIcon(const std::optional<QString> &permissionPreset, const std::optional<QString> &sandboxMode)
{
    const auto &value = presetValue(permissionPreset, sandboxMode);
    if (value && *value == u"read-only")
        return u"lock"_s;
    if (value && *value == u"danger-full-access")
        return u"exclamationmark.shield"_s;
    // Both an absent value and any value other than the two named ones get the checkmark shield.
    return u"checkmark.shield"_s;
}

qint64 contextInjectionCount(const std::vector<TranscriptItem> &items)
{
    qint64 count = 0;
    for (const TranscriptItem &item : items) {
        // Only user messages whose isPlainUser() is false are counted; every other item kind is
        // skipped.
        if (const auto *message = std::get_if<UserMessageItem>(&item); message && !message->isPlainUser())
            ++count;
    }
    return count;
}

} // namespace InspectorMetrics

namespace RunSummary {

QString duration(qint64 ms)
{
    // Truncates to whole seconds first: 59999 ms gives "59s", and 65000 ms gives 65 s, shown
    // "1m5s".
    const qint64 whole = ms / 1000;
    if (ms >= 60000)
        return QString::number(whole / 60) + u'm' + QString::number(whole % 60) + u's';
    return QString::number(whole) + u's';
}

QString seconds(double ms)
{
    const double s = ms / 1000.0;
    // For example, 1234 ms becomes 1.234 s, shown "1.2s", and 12345 ms becomes 12.345 s, shown
    // "12s".
    return localized(s, s < 10 ? 1 : 0) + u's';
}

QString tokenCount(qint64 count)
{
    if (count <= 999)
        return QLocale().toString(count);
    const double thousands = double(count) / 1000.0;
    // For example, 1234 becomes 1.234, shown "1.2k", and 123456 becomes 123.456, shown "123k".
    return localized(thousands, thousands < 100 ? 1 : 0) + u'k';
}

std::optional<QString> performanceText(const SessionStats &stats)
{
    QStringList parts;
    if (stats.ttftMs && stats.ttftSteps && *stats.ttftSteps > 0)
        parts << u"首 token 平均 "_s + seconds(double(*stats.ttftMs) / double(*stats.ttftSteps));
    if (stats.decodeMs && stats.decodeTokens && *stats.decodeMs > 0) {
        const double rate = double(*stats.decodeTokens) * 1000.0 / double(*stats.decodeMs);
        // Rates below 10 keep one decimal: 45 tokens over 10000 ms gives 4.5, shown "4.5 tok/s".
        parts << localized(rate, rate < 10 ? 1 : 0) + u" tok/s"_s;
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(u" · "_s);
}

std::optional<QString> cacheHitText(const TokenUsage &usage)
{
    const auto share = InspectorMetrics::cacheShare(usage);
    if (!share)
        return std::nullopt;
    return u"缓存命中 "_s + localized(*share, 0) + u'%';
}

std::vector<QString> summarySegments(const std::optional<SessionStats> &stats, const std::optional<TokenUsage> &usage)
{
    std::vector<QString> segments;
    if (stats) {
        const QLocale locale;
        segments.push_back(locale.toString(stats->turns) + u" 轮 · "_s + locale.toString(stats->steps) + u" 步"_s);
        segments.push_back(u"LLM "_s + duration(stats->llmMs) + u" · 工具调用 "_s + duration(stats->toolMs));
        if (auto performance = performanceText(*stats))
            segments.push_back(std::move(*performance));
    }
    if (usage) {
        // The cache segment comes before the token counts and is left out when cacheShare gives no
        // value.
        if (auto cache = cacheHitText(*usage))
            segments.push_back(std::move(*cache));
        segments.push_back(u"输入 "_s + tokenCount(usage->inputTokens) + u" · 输出 "_s
                           + tokenCount(usage->outputTokens));
    }
    return segments;
}

QString toolTip(const std::vector<QString> &segments)
{
    QString text;
    for (const QString &segment : segments) {
        // The separator goes only between segments, so an empty list gives an empty string.
        if (!text.isEmpty())
            text += u" | "_s;
        text += segment;
    }
    return text;
}

} // namespace RunSummary

} // namespace nbd
