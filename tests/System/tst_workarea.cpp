// What each monitor leaves free of the desktop's panels, from the struts the panels set: on any
// layout of monitors (side by side, stacked, of different sizes, offset along the edge they
// share), with panels on any edge of any monitor, the ones between two monitors too, a monitor's
// free area is the monitor less exactly the panels that stand on it. A strut counts from the X
// screen's edge, so a panel on an inner edge reserves by its numbers the monitor beyond it as well.
#include "System/WorkArea.h"

#include "PanelBand.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

struct Panel
{
    int monitor = 0;
    char edge = 't'; // top, bottom, left or right
    int thickness = 24;
};

struct Layout
{
    QList<QRect> monitors;
    QList<Panel> panels;
    // The X screen: at least the monitors' bounding box from the origin (a frame buffer can be
    // larger than the monitors on it).
    QSize root;

    QString describe() const
    {
        QStringList m, p;
        for (const QRect &r : monitors)
            m << u"%1x%2+%3+%4"_s.arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
        for (const Panel &panel : panels)
            p << QString::number(panel.monitor) + QChar::fromLatin1(panel.edge) + QString::number(panel.thickness);
        return m.join(u',') + u';' + p.join(u',') + u" on "_s + QString::number(root.width()) + u'x'
               + QString::number(root.height());
    }

    // The strut a panel sets: each strip reaches from the X screen's edge to the panel's inner
    // edge and spans the panel's monitor along that edge.
    std::vector<std::uint32_t> strutOf(const Panel &panel) const
    {
        const QRect m = monitors[panel.monitor];
        std::vector<std::uint32_t> s(12, 0);
        const auto u = [](int v) { return std::uint32_t(v); };
        switch (panel.edge) {
        case 'l':
            s[0] = u(m.left() + panel.thickness);
            s[4] = u(m.top());
            s[5] = u(m.bottom());
            break;
        case 'r':
            s[1] = u(root.width() - (m.right() + 1) + panel.thickness);
            s[6] = u(m.top());
            s[7] = u(m.bottom());
            break;
        case 't':
            s[2] = u(m.top() + panel.thickness);
            s[8] = u(m.left());
            s[9] = u(m.right());
            break;
        default:
            s[3] = u(root.height() - (m.bottom() + 1) + panel.thickness);
            s[10] = u(m.left());
            s[11] = u(m.right());
            break;
        }
        return s;
    }

    // What users see free on a monitor: the monitor less its own panels.
    QRect expectedFree(int monitor) const
    {
        QRect free = monitors[monitor];
        for (const Panel &panel : panels) {
            if (panel.monitor != monitor)
                continue;
            test::takePanel(free, monitors[monitor], panel.edge, panel.thickness);
        }
        return free;
    }

    // Checks every monitor; the first that differs, described, or nothing.
    QString firstWrong() const
    {
        std::vector<std::vector<std::uint32_t>> struts;
        // Windows without a strut, or with one that reserves nothing, are listed too.
        struts.push_back({});
        struts.push_back(std::vector<std::uint32_t>(12, 0));
        for (const Panel &panel : panels)
            struts.push_back(strutOf(panel));
        for (int i = 0; i < monitors.size(); ++i) {
            const QRect got = workarea::freeAreaOf(monitors[i], root, struts);
            const QRect want = expectedFree(i);
            if (got != want) {
                const auto r = [](const QRect &q) {
                    return u"%1,%2 %3x%4"_s.arg(q.x()).arg(q.y()).arg(q.width()).arg(q.height());
                };
                return u"monitor %1: free %2, want %3 (%4)"_s.arg(i).arg(r(got), r(want), describe());
            }
        }
        return {};
    }

    // A layout drawn from `random`: one to three monitors of common sizes, each new one beside
    // or below or above or left of one already placed, flush with it or offset along the edge
    // they share; panels on any edge of any monitor.
    static Layout generate(QRandomGenerator &random)
    {
        static const QList<QSize> sizes{{1024, 600}, {1280, 800}, {1366, 768}, {1600, 900}, {1920, 1080}, {2560, 1440}};
        Layout layout;
        const int count = 1 + int(random.bounded(3));
        layout.monitors << QRect(QPoint(0, 0), sizes[random.bounded(int(sizes.size()))]);
        for (int attempt = 0; layout.monitors.size() < count && attempt < 50; ++attempt) {
            const QSize size = sizes[random.bounded(int(sizes.size()))];
            const QRect by = layout.monitors[random.bounded(int(layout.monitors.size()))];
            const int side = int(random.bounded(4));
            const bool across = side < 2; // beside: the shared edge is upright
            // Along the shared edge: flush at the start, at the end, centred, or anywhere they
            // still touch.
            const int length = across ? size.height() : size.width();
            const int byLength = across ? by.height() : by.width();
            const int byStart = across ? by.top() : by.left();
            int offset = byStart;
            switch (random.bounded(4)) {
            case 1:
                offset = byStart + byLength - length;
                break;
            case 2:
                offset = byStart + (byLength - length) / 2;
                break;
            case 3:
                offset = byStart - length + 1 + int(random.bounded(byLength + length - 1));
                break;
            default:
                break;
            }
            QRect next(QPoint(0, 0), size);
            if (side == 0)
                next.moveTopLeft({by.right() + 1, offset});
            else if (side == 1)
                next.moveTopLeft({by.left() - size.width(), offset});
            else if (side == 2)
                next.moveTopLeft({offset, by.bottom() + 1});
            else
                next.moveTopLeft({offset, by.top() - size.height()});
            if (std::any_of(layout.monitors.cbegin(), layout.monitors.cend(),
                            [&](const QRect &m) { return m.intersects(next); }))
                continue;
            layout.monitors << next;
        }
        // The X screen begins at the origin: the monitors are moved to touch it on both axes.
        QRect box;
        for (const QRect &m : layout.monitors)
            box |= m;
        for (QRect &m : layout.monitors)
            m.translate(-box.topLeft());
        box.moveTopLeft({0, 0});
        layout.root = box.size();
        if (random.bounded(4) == 0)
            layout.root += QSize(int(random.bounded(200)), int(random.bounded(200)));
        for (int i = 0; i < layout.monitors.size(); ++i) {
            for (const char edge : {'t', 'b', 'l', 'r'}) {
                if (random.bounded(2) == 0)
                    continue;
                const bool upright = edge == 'l' || edge == 'r';
                layout.panels << Panel{i, edge, (upright ? 32 : 24) + (upright ? 8 : 4) * int(random.bounded(8))};
            }
        }
        return layout;
    }
};

Layout fixedLayout(const QList<QRect> &monitors, const QList<Panel> &panels)
{
    Layout layout{monitors, panels, {}};
    QRect box;
    for (const QRect &m : monitors)
        box |= m;
    layout.root = QSize(box.right() + 1, box.bottom() + 1);
    return layout;
}

} // namespace

Q_DECLARE_METATYPE(Layout)

class tst_WorkArea : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Panels between two monitors as laptops and desks have them, each with a panel of the
    // other monitor's own: the neighbour keeps its area and its own panel's band.
    void aPanelOnAnInnerEdgeTakesOnlyFromItsOwnMonitor_data()
    {
        QTest::addColumn<Layout>("layout");
        const QRect wide(0, 0, 1920, 1080);
        QTest::newRow("right edge of the left monitor")
            << fixedLayout({wide, {1920, 0, 1366, 768}}, {{0, 'r', 32}, {1, 't', 24}});
        QTest::newRow("left edge of the right monitor")
            << fixedLayout({wide, {1920, 0, 1366, 768}}, {{1, 'l', 40}, {0, 'b', 32}});
        QTest::newRow("bottom edge of the upper monitor")
            << fixedLayout({wide, {0, 1080, 1366, 768}}, {{0, 'b', 32}, {1, 't', 24}});
        QTest::newRow("top edge of the lower monitor")
            << fixedLayout({wide, {0, 1080, 1366, 768}}, {{1, 't', 24}, {0, 't', 28}});
        // Of different heights, bottoms flush: the strip covers part of the taller one's height.
        QTest::newRow("different heights")
            << fixedLayout({{0, 312, 1366, 768}, {1366, 0, 1920, 1080}}, {{0, 'r', 48}, {1, 'l', 32}, {1, 'b', 24}});
        // Below a wider monitor: the lower one's top panel spans a part of the upper's width.
        QTest::newRow("narrower below") << fixedLayout({{0, 0, 2560, 1440}, {600, 1440, 1366, 768}},
                                                       {{1, 't', 24}, {0, 'b', 40}, {0, 't', 24}});
        QTest::newRow("three side by side")
            << fixedLayout({{0, 0, 1600, 900}, {1600, 0, 1920, 1080}, {3520, 0, 1280, 800}},
                           {{1, 'l', 32}, {1, 'r', 32}, {0, 'r', 40}, {2, 'l', 40}, {0, 't', 24}, {2, 'b', 24}});
    }
    void aPanelOnAnInnerEdgeTakesOnlyFromItsOwnMonitor()
    {
        QFETCH(Layout, layout);
        const QString wrong = layout.firstWrong();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // Hundreds of layouts: a monitor's free area is the monitor less exactly the panels on it.
    void eachMonitorLosesExactlyItsOwnPanels()
    {
        const quint32 first =
            qEnvironmentVariableIsSet("NBD_SEED") ? quint32(qEnvironmentVariableIntValue("NBD_SEED")) : 1;
        int inner = 0;
        for (quint32 seed = first; seed < first + 600; ++seed) {
            QRandomGenerator random(seed);
            const Layout layout = Layout::generate(random);
            // How many layouts have a panel whose strip covers another monitor whole: the case
            // the numbers alone get wrong.
            for (const Panel &panel : layout.panels) {
                const auto s = layout.strutOf(panel);
                const QRect p = layout.monitors[panel.monitor];
                const int w = layout.root.width(), h = layout.root.height();
                const QRect band = panel.edge == 'l'   ? QRect(0, p.top(), int(s[0]), p.height())
                                   : panel.edge == 'r' ? QRect(w - int(s[1]), p.top(), int(s[1]), p.height())
                                   : panel.edge == 't' ? QRect(p.left(), 0, p.width(), int(s[2]))
                                                       : QRect(p.left(), h - int(s[3]), p.width(), int(s[3]));
                const bool upright = panel.edge == 'l' || panel.edge == 'r';
                for (int i = 0; i < layout.monitors.size(); ++i) {
                    const QRect common = band & layout.monitors[i];
                    if (i != panel.monitor && !common.isEmpty()
                        && (upright ? common.width() == layout.monitors[i].width()
                                    : common.height() == layout.monitors[i].height())) {
                        ++inner;
                        break;
                    }
                }
            }
            const QString wrong = layout.firstWrong();
            QVERIFY2(wrong.isEmpty(), qPrintable(u"seed %1 (NBD_SEED=%1 repeats it): "_s.arg(seed) + wrong));
        }
        // The generator does reach the panels between monitors.
        QVERIFY2(inner > 100, qPrintable(QString::number(inner)));
    }
};

QTEST_GUILESS_MAIN(tst_WorkArea)
#include "tst_workarea.moc"
