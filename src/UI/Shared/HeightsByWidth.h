#pragma once

#include <array>
#include <optional>
#include <utility>

namespace nbd {

// The heights a widget that lays its text out measured at the last few widths it was asked
// about. Layouts ask a height-for-width widget about a handful of widths, over and over and in
// turns (the width it has, the one its column would give it beside or below its neighbours, with
// or without a scroll bar, the hint's): a widget that keeps one answer lays its text out again
// at every turn, and a card of hostile text is laid out dozens of times in one event.
class HeightsByWidth
{
public:
    static constexpr int kKept = 8;

    std::optional<int> find(int width) const
    {
        for (int i = 0; i < m_count; ++i) {
            if (m_entries[size_t(i)].first == width)
                return m_entries[size_t(i)].second;
        }
        return std::nullopt;
    }
    // Replaces the oldest answer once kKept are kept.
    void store(int width, int height)
    {
        m_entries[size_t(m_next)] = {width, height};
        m_next = (m_next + 1) % kKept;
        if (m_count < kKept)
            ++m_count;
    }
    void clear()
    {
        m_count = 0;
        m_next = 0;
    }

private:
    std::array<std::pair<int, int>, kKept> m_entries{};
    int m_count = 0;
    int m_next = 0;
};

} // namespace nbd
