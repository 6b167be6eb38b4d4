// Every window of the application on screen set-ups as desktops have them, under a real window
// manager (openbox): one, two or three monitors side by side or stacked (three also as an L), any
// of them the primary one, their sizes, the desktop's scale (its font setting) or a scale of each
// monitor's own, panels along any outer edge of any monitor. A seed chooses the set-ups; each one
// runs on an X server of its own (Xvfb, or Xorg's dummy driver for more monitors), started before
// the application connects to it. On each set-up the main window, the Settings window, the
// Settings sheet and the dialogs open several times in a seeded order in one run: every time
// the whole frame, title bar included, lies in what that monitor leaves free, at the window's
// own size where there is room, a dialog centred on its window; Settings opened while the window
// manager is busy is shown from the start where it ends. With more monitors the monitor
// under a window is switched off (one the others stay beside, or the first as a lid closes, the
// others moved to the screen's origin): the whole frame comes onto a remaining one, and a
// maximized window stays maximized. Last, each monitor's free area as the application reads it from the
// panels' struts is the monitor less exactly its own panels, with panels added on both sides of
// the edge two monitors share.
//
// Without NBD_SCREEN_SETUP the test runs itself once per chosen set-up (NBD_SEED picks them, 1 by
// default; NBD_SETUPS says how many, 4 by default; the seed is printed; a seed other than 1 also
// draws three monitors); NBD_SCREEN_SETUP runs one set-up ("1366x768+0+0,1920x1080+1366+0;0t24,1b32;1.25").

#include "AppModelTestSupport.h"
#include "GuiTestMain.h"
#include "LaunchedApp.h"
#include "ManagedDesktop.h"
#include "PanelBand.h"
#include "ShownWindow.h"
#include "X11EventBarrier.h"
#include "App/MainWindow.h"
#include "System/WorkArea.h"
#include "UI/Composer/ComposerView.h"
#include "UI/QuickAsk/QuickAskCoordinator.h"
#include "UI/QuickAsk/QuickAskPanel.h"
#include "UI/Settings/SettingsSection.h"
#include "UI/Sidebar/SidebarRowViews.h"
#include "UI/Sidebar/SidebarView.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <QtGui/private/qhighdpiscaling_p.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using namespace nbd::test;

namespace {

// One screen set-up: monitors (in device pixels), panels on them, the desktop's scale.
struct ScreenSetup
{
    QList<QRect> monitors;
    struct Panel
    {
        int monitor = 0;
        char edge = 't'; // top, bottom, left or right
        int thickness = 24;
    };
    QList<Panel> panels;
    qreal scale = 1;
    // Each monitor's own scale where the desktop gives them one each (as the per-screen scale
    // factors of a desktop that sets them): empty where one scale holds for all.
    QList<qreal> monitorScales;
    int primary = 0;

    QString encode() const
    {
        QStringList m, p;
        for (int i = 0; i < monitors.size(); ++i) {
            const QRect &r = monitors[i];
            m << u"%1x%2+%3+%4"_s.arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y())
                     + (monitorScales.isEmpty() ? QString() : u"@"_s + QString::number(monitorScales.value(i, 1)))
                     + (i == primary && i > 0 ? u"p"_s : QString());
        }
        for (const Panel &panel : panels)
            p << QString::number(panel.monitor) + QChar::fromLatin1(panel.edge) + QString::number(panel.thickness);
        return m.join(u',') + u';' + p.join(u',') + u';' + QString::number(scale);
    }
    static std::optional<ScreenSetup> decode(const QString &text)
    {
        const QStringList parts = text.split(u';');
        if (parts.size() != 3)
            return std::nullopt;
        ScreenSetup setup;
        for (const QString &m : parts[0].split(u',', Qt::SkipEmptyParts)) {
            int w = 0, h = 0, x = 0, y = 0;
            if (std::sscanf(m.toLatin1().constData(), "%dx%d+%d+%d", &w, &h, &x, &y) != 4)
                return std::nullopt;
            if (m.endsWith(u'p'))
                setup.primary = int(setup.monitors.size());
            setup.monitors << QRect(x, y, w, h);
            if (const qsizetype at = m.indexOf(u'@'); at > 0)
                setup.monitorScales << QStringView(m).mid(at + 1).chopped(m.endsWith(u'p') ? 1 : 0).toDouble();
        }
        if (!setup.monitorScales.isEmpty() && setup.monitorScales.size() != setup.monitors.size())
            return std::nullopt;
        for (const QString &p : parts[1].split(u',', Qt::SkipEmptyParts)) {
            const qsizetype edge = p.indexOf(QRegularExpression(u"[tblr]"_s));
            if (edge < 1)
                return std::nullopt;
            setup.panels << Panel{p.left(edge).toInt(), p.at(edge).toLatin1(), p.mid(edge + 1).toInt()};
        }
        setup.scale = parts[2].toDouble();
        if (setup.monitors.isEmpty() || setup.scale <= 0)
            return std::nullopt;
        return setup;
    }

    // The X screen: the monitors' bounding box.
    QRect root() const
    {
        QRect r;
        for (const QRect &m : monitors)
            r |= m;
        return r;
    }
    // What a monitor leaves free of its panels, in device pixels.
    QRect freeArea(int monitor) const
    {
        QRect free = monitors.value(monitor);
        for (const Panel &panel : panels) {
            if (panel.monitor != monitor)
                continue;
            takePanel(free, monitors[monitor], panel.edge, panel.thickness);
        }
        return free;
    }
    // The per-screen scale factors a desktop sets for such monitors, by output name.
    QString screenScaleFactors() const
    {
        QStringList factors;
        for (int i = 0; i < monitorScales.size(); ++i)
            factors << u"DUMMY%1=%2"_s.arg(i).arg(monitorScales[i]);
        return factors.join(u';');
    }
    int monitorHolding(const QRect &frame) const
    {
        int best = -1;
        qint64 bestArea = 0;
        for (int i = 0; i < monitors.size(); ++i) {
            const QRect common = monitors[i] & frame;
            const qint64 area = qint64(common.width()) * common.height();
            if (area > bestArea) {
                best = i;
                bestArea = area;
            }
        }
        return best;
    }

    // A set-up drawn from `random`: `count` monitors (one, two or three) side by side or
    // stacked, three also as an L (two side by side, the third under or over the outer end of
    // either), any of them the primary one; sizes from netbooks to desktops, scales from 1 to 2
    // (for the desktop, or each monitor its own where `ownScales`), panels along the outer edges
    // of the monitors (openbox takes a panel between two monitors to reserve all of the monitor
    // beyond it and places windows there out of both monitors' areas: such panels are checked on
    // their own, by eachMonitorLeavesOutExactlyItsOwnPanels).
    static ScreenSetup generate(QRandomGenerator &random, int count, bool ownScales = false)
    {
        static const QList<QSize> sizes{{1024, 600}, {1280, 800}, {1366, 768}, {1600, 900}, {1920, 1080}, {2560, 1440}};
        static const QList<qreal> scales{1, 1.25, 1.5, 1.75, 2};
        // Where the logical screen would be smaller than the main window's minimum needs
        // scaling down, a scale that leaves it at least 800 × 480 logical pixels.
        const auto roomy = [](qreal scale, const QRect &m) {
            while (scale > 1 && (m.width() / scale < 800 || m.height() / scale < 480))
                scale -= 0.25;
            return scale;
        };
        ScreenSetup setup;
        const bool stacked = count == 2 ? random.bounded(2) == 1 : count == 3 && random.bounded(3) == 1;
        // Three not in a line: the third under (or over) the first or the second, reaching away
        // from the other.
        const int corner = count == 3 && !stacked && random.bounded(2) == 1 ? int(random.bounded(4)) : -1;
        QPoint at(0, 0);
        for (int i = 0; i < count; ++i) {
            const QSize size = sizes[random.bounded(int(sizes.size()))];
            if (i == 2 && corner >= 0) {
                const QRect beside = setup.monitors[corner % 2];
                const bool under = corner >= 2;
                at = QPoint(corner % 2 == 0 ? beside.right() + 1 - size.width() : beside.left(),
                            under ? beside.bottom() + 1 : beside.top() - size.height());
            }
            setup.monitors << QRect(at, size);
            (stacked ? at.ry() : at.rx()) += stacked ? size.height() : size.width();
        }
        // The X screen starts at the monitors' bounding box.
        const QPoint origin = setup.root().topLeft();
        for (QRect &m : setup.monitors)
            m.translate(-origin);
        setup.primary = count > 1 ? int(random.bounded(count)) : 0;
        setup.scale = scales[random.bounded(int(scales.size()))];
        for (const QRect &m : setup.monitors)
            setup.scale = roomy(setup.scale, m);
        if (ownScales && count > 1) {
            // One scaled monitor, the others unscaled, the scaled one anywhere (a laptop's panel
            // and external monitors); see below for two scaled ones.
            setup.scale = 1;
            const int scaled = int(random.bounded(count));
            for (int i = 0; i < count; ++i)
                setup.monitorScales << (i == scaled ? roomy(scales[1 + random.bounded(int(scales.size()) - 1)],
                                                            setup.monitors[i])
                                                    : 1.0);
        }
        // Each monitor's edges that face no other monitor: no monitor lies in the strip from such
        // an edge to the X screen's edge, which a panel's strut there reserves.
        const QRect root = setup.root();
        for (int i = 0; i < count; ++i) {
            const QRect m = setup.monitors[i];
            for (const char edge : QByteArray("tblr")) {
                const QRect strip =
                    edge == 't'   ? QRect(QPoint(m.left(), root.top()), QPoint(m.right(), m.top() - 1))
                    : edge == 'b' ? QRect(QPoint(m.left(), m.bottom() + 1), QPoint(m.right(), root.bottom()))
                    : edge == 'l' ? QRect(QPoint(root.left(), m.top()), QPoint(m.left() - 1, m.bottom()))
                                  : QRect(QPoint(m.right() + 1, m.top()), QPoint(root.right(), m.bottom()));
                if (std::any_of(setup.monitors.cbegin(), setup.monitors.cend(),
                                [&](const QRect &other) { return other.intersects(strip); }))
                    continue;
                if (random.bounded(3) != 0)
                    continue;
                const bool upright = edge == 'l' || edge == 'r';
                setup.panels << Panel{i, edge, (upright ? 32 : 24) + (upright ? 8 : 4) * int(random.bounded(4))};
            }
        }
        if (setup.panels.isEmpty())
            setup.panels << Panel{0, 't', 24};
        if (ownScales && count > 1 && random.bounded(2) == 1) {
            // Or two scaled monitors of different scales: a place converted from one to the
            // other is rounded at both.
            QList<int> unscaled;
            for (int i = 0; i < count; ++i) {
                if (setup.monitorScales[i] == 1)
                    unscaled << i;
            }
            const int scaled = setup.monitorScales.indexOf(
                *std::max_element(setup.monitorScales.cbegin(), setup.monitorScales.cend()));
            const int chosen = unscaled[unscaled.size() > 1 ? int(random.bounded(int(unscaled.size()))) : 0];
            const qreal other = roomy(scales[1 + random.bounded(int(scales.size()) - 1)], setup.monitors[chosen]);
            if (other != setup.monitorScales[scaled])
                setup.monitorScales[chosen] = other;
        }
        // Monitors of two scales are there for a window dropped from one onto another: where
        // the main window at its least size cannot land inside another monitor's free area of
        // another scale, the sizes are drawn again.
        if (!setup.monitorScales.isEmpty() && setup.dropPairs().isEmpty())
            return generate(random, count, ownScales);
        return setup;
    }

    // The monitor that goes with the others left where they are (the X server moves the monitors
    // left to the origin where none of them is there): of those, one that leaves the screen its
    // size (the panels' struts count from its edges), then one with room for the main window at
    // its least size, then the one the others meet most (the second of two, the middle one of
    // three in a line, the corner of an L); the last of equals.
    int middle() const
    {
        const auto others = [&](int gone) {
            QRect rest;
            for (int i = 0; i < monitors.size(); ++i) {
                if (i != gone)
                    rest |= monitors[i];
            }
            return rest;
        };
        const auto othersAtOrigin = [&](int gone) { return others(gone).topLeft() == root().topLeft(); };
        const auto rank = [&](int i) {
            const qreal f = monitorScales.value(i, scale);
            const bool roomy = freeArea(i).width() >= MainWindow::kMinimumWidth * f + 92
                               && freeArea(i).height() >= MainWindow::kMinimumHeight * f + 120;
            return (others(i) == root() ? 2 : 0) + (roomy ? 1 : 0);
        };
        const auto meet = [](const QRect &a, const QRect &b) {
            const bool side = (a.right() + 1 == b.left() || b.right() + 1 == a.left()) && a.top() <= b.bottom()
                              && b.top() <= a.bottom();
            const bool over = (a.bottom() + 1 == b.top() || b.bottom() + 1 == a.top()) && a.left() <= b.right()
                              && b.left() <= a.right();
            return side || over;
        };
        int best = 0, most = -1;
        for (int i = 0; i < monitors.size(); ++i) {
            if (!othersAtOrigin(i))
                continue;
            const auto met = std::count_if(monitors.cbegin(), monitors.cend(),
                                           [&](const QRect &other) { return meet(monitors[i], other); });
            const int score = rank(i) * 8 + int(met);
            if (score >= most) {
                best = i;
                most = score;
            }
        }
        return best;
    }
    // Whether the free area of a monitor other than `gone` holds `frame`.
    bool onAnotherFreeArea(const QRect &frame, int gone) const
    {
        for (int i = 0; i < monitors.size(); ++i) {
            if (i != gone && freeArea(i).contains(frame))
                return true;
        }
        return false;
    }
    // Whether a monitor other than `gone` holds `frame`.
    bool onAnotherMonitor(const QRect &frame, int gone) const
    {
        for (int i = 0; i < monitors.size(); ++i) {
            if (i != gone && monitors[i].contains(frame))
                return true;
        }
        return false;
    }

    // The pairs of monitors of two scales where the main window at its least size on the first
    // lands inside the second's free area.
    QList<std::pair<int, int>> dropPairs() const
    {
        QList<std::pair<int, int>> pairs;
        for (int from = 0; from < monitorScales.size(); ++from) {
            for (int to = 0; to < monitorScales.size(); ++to) {
                if (monitorScales[from] != monitorScales[to] && dropFits(from, to))
                    pairs << std::pair(from, to);
            }
        }
        return pairs;
    }

    // Whether the main window at its least size on monitor `from` (as small as the window lets
    // itself be there: its minimum, or the room the monitor leaves) lands with room to spare
    // inside monitor `to`'s free area, in the server's pixels, its frame counted.
    bool dropFits(int from, int to) const
    {
        static constexpr QSize kFrame(12, 40); // the manager's frame, borders and title bar, at most
        static constexpr int kSpare = 60;      // how far inside the drop lands
        const qreal f = monitorScales.value(from, scale);
        const QRect room = freeArea(from);
        const QSize least(std::min(int(MainWindow::kMinimumWidth * f), room.width() - kFrame.width()),
                          std::min(int(MainWindow::kMinimumHeight * f), room.height() - kFrame.height()));
        const QSize frame = least + kFrame;
        const QRect free = freeArea(to);
        return frame.width() + kSpare <= free.width() && frame.height() + kSpare <= free.height();
    }

    // Whether a window of `minimum` (in the application's coordinates) on monitor `from`, at its
    // least size there (that minimum in this monitor's pixels and its frame, or the room the
    // monitor leaves), lies mostly on monitor `to` from the corner of that one's free area, as far
    // as a user drags it. At a large scale that least size can be most of a small monitor and
    // more: such a window never goes onto the small one.
    bool bringsOnto(int from, int to, const QSize &minimum, const QSize &frame) const
    {
        if (from < 0)
            return true;
        const QSize least = (minimum * monitorScales.value(from, scale) + frame).boundedTo(freeArea(from).size());
        return monitorHolding(QRect(freeArea(to).topLeft(), least)) == to;
    }
};

ScreenSetup g_setup;

QString describe(const QRect &r)
{
    return u"%1,%2 %3x%4"_s.arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Where the X server has the pointer now.
std::optional<QPoint> pointerNow()
{
    QProcess process;
    process.start(u"xdotool"_s, {u"getmouselocation"_s, u"--shell"_s});
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    std::optional<int> x, y;
    for (const QString &line : QString::fromLatin1(process.readAll()).split(u'\n')) {
        if (line.startsWith(u"X="_s))
            x = line.mid(2).toInt();
        else if (line.startsWith(u"Y="_s))
            y = line.mid(2).toInt();
    }
    return x && y ? std::optional(QPoint(*x, *y)) : std::nullopt;
}

QString xrandrNow()
{
    QProcess process;
    process.start(u"xrandr"_s, {u"--listmonitors"_s});
    process.waitForFinished(20000);
    return QString::fromLocal8Bit(process.readAll());
}

// Whether the X server shows each monitor at its place (none where the place is empty).
bool monitorsAt(const QList<QRect> &places)
{
    const QString listed = xrandrNow();
    for (int i = 0; i < places.size(); ++i) {
        const QRect m = places[i];
        const QRegularExpression line(
            m.isEmpty()
                ? u"DUMMY%1 "_s.arg(i)
                : u"DUMMY%1 %2/\\d+x%3/\\d+\\+%4\\+%5"_s.arg(i).arg(m.width()).arg(m.height()).arg(m.x()).arg(m.y()));
        if (line.match(listed).hasMatch() == m.isEmpty())
            return false;
    }
    return true;
}

// The X server of one set-up, started before the application connects to it.
class XServer
{
public:
    bool start(const ScreenSetup &setup)
    {
        if (!m_dir.isValid())
            return false;
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        const QString fd = QString::number(fds[1]);
        QStringList arguments{u"-displayfd"_s, fd, u"-nolisten"_s, u"tcp"_s, u"-noreset"_s};
        QString program = u"Xvfb"_s;
        const QRect root = setup.root();
        if (setup.monitors.size() == 1) {
            arguments << u"-screen"_s << u"0"_s << u"%1x%2x24"_s.arg(root.width()).arg(root.height());
        } else {
            QFile config(m_dir.filePath(u"xorg.conf"_s));
            if (!config.open(QIODevice::WriteOnly))
                return false;
            config.write("Section \"ServerFlags\"\n Option \"AutoAddDevices\" \"false\"\n"
                         " Option \"DontVTSwitch\" \"true\"\nEndSection\n"
                         "Section \"Device\"\n Identifier \"dummy\"\n Driver \"dummy\"\n VideoRam 256000\nEndSection\n"
                         "Section \"Monitor\"\n Identifier \"monitor\"\n HorizSync 5.0-1000.0\n"
                         " VertRefresh 5.0-200.0\nEndSection\n"
                         "Section \"Screen\"\n Identifier \"screen\"\n Device \"dummy\"\n Monitor \"monitor\"\n"
                         " DefaultDepth 24\n SubSection \"Display\"\n  Depth 24\n  Virtual "
                         + QByteArray::number(std::max(5120, root.width())) + ' '
                         + QByteArray::number(std::max(2304, root.height())) + "\n EndSubSection\nEndSection\n");
            config.close();
            program = u"Xorg"_s;
            arguments << u"-config"_s << config.fileName() << u"-logfile"_s << m_dir.filePath(u"xorg.log"_s)
                      << u"-novtswitch"_s << u"-sharevts"_s;
        }
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.setStandardOutputFile(QProcess::nullDevice());
        // The child keeps the pipe's writing end under the number given on its command line.
        m_server.setChildProcessModifier([fds] { ::close(fds[0]); });
        m_server.start(program, arguments);
        ::close(fds[1]);
        if (!m_server.waitForStarted(10000)) {
            ::close(fds[0]);
            return false;
        }
        QByteArray display;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            display += c;
        ::close(fds[0]);
        if (display.isEmpty())
            return false;
        qputenv("DISPLAY", ":" + display);
        if (setup.monitors.size() > 1 && !arrange(setup))
            return false;
        return setScale(setup.scale);
    }
    ~XServer()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(10000)) {
                m_server.kill();
                m_server.waitForFinished(5000);
            }
        }
    }

    // Switches a monitor off, or on again at its place.
    static bool setMonitor(const ScreenSetup &setup, int monitor, bool on)
    {
        const QString output = u"DUMMY%1"_s.arg(monitor);
        if (!on)
            return run(u"xrandr"_s, {u"--output"_s, output, u"--off"_s});
        const QRect m = setup.monitors[monitor];
        return run(u"xrandr"_s, {u"--output"_s, output, u"--mode"_s, modeName(m.size()), u"--pos"_s,
                                 u"%1x%2"_s.arg(m.x()).arg(m.y())});
    }

    static QString modeName(const QSize &size) { return u"nbd-%1x%2"_s.arg(size.width()).arg(size.height()); }

    // Puts each monitor at its place in one change (switched off where the place is empty),
    // `primary` the primary one. xrandr moves the monitors it has on so that the first of them
    // lies at the screen's origin: a monitor turned on or off on its own can move the others.
    static bool placeAll(const QList<QRect> &places, int primary)
    {
        QStringList arguments;
        for (int i = 0; i < places.size(); ++i) {
            const QRect m = places[i];
            arguments << u"--output"_s << u"DUMMY%1"_s.arg(i);
            if (m.isEmpty()) {
                arguments << u"--off"_s;
                continue;
            }
            arguments << u"--mode"_s << modeName(m.size()) << u"--pos"_s << u"%1x%2"_s.arg(m.x()).arg(m.y());
            if (i == primary)
                arguments << u"--primary"_s;
        }
        return run(u"xrandr"_s, arguments);
    }

private:
    static bool arrange(const ScreenSetup &setup)
    {
        for (int i = 0; i < setup.monitors.size(); ++i) {
            const QSize s = setup.monitors[i].size();
            // A plain mode line for the size: blanking margins, 60 Hz.
            const int htotal = s.width() + 160, vtotal = s.height() + 30;
            const QString clock = QString::number(htotal * vtotal * 60 / 1e6, 'f', 2);
            run(u"xrandr"_s,
                {u"--newmode"_s, modeName(s), clock, QString::number(s.width()), QString::number(s.width() + 48),
                 QString::number(s.width() + 80), QString::number(htotal), QString::number(s.height()),
                 QString::number(s.height() + 3), QString::number(s.height() + 8), QString::number(vtotal)});
            if (!run(u"xrandr"_s, {u"--addmode"_s, u"DUMMY%1"_s.arg(i), modeName(s)}) || !setMonitor(setup, i, true))
                return false;
        }
        // With three, the first ones turned on may have been moved to the origin: all at their
        // places at once.
        if (setup.monitors.size() > 2 && !placeAll(setup.monitors, setup.primary))
            return false;
        return run(u"xrandr"_s, {u"--output"_s, u"DUMMY%1"_s.arg(setup.primary), u"--primary"_s})
               && monitorsAt(setup.monitors);
    }

    // The desktop's scale as its font setting gives it (Xft.dpi), read by the application at
    // start.
    static bool setScale(qreal scale)
    {
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return false;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const QByteArray resources = "Xft.dpi:\t" + QByteArray::number(qRound(96 * scale)) + "\n";
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                            uint32_t(resources.size()), resources.constData());
        // A round trip: the property is set before the application reads it.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        xcb_disconnect(connection);
        return true;
    }

    QTemporaryDir m_dir;
    QProcess m_server;
};

// The keyboard focus as the X server moves it between our windows and as Qt takes it in, kept
// to be told when the main window does not get it back.
class FocusLog : public QAbstractNativeEventFilter
{
public:
    FocusLog()
    {
        qApp->installNativeEventFilter(this);
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, qApp, [this](QWindow *window) {
            add(u"Qt focus window "_s + (window ? QString::number(window->winId(), 16) : u"none"_s));
        });
    }
    ~FocusLog() override { qApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        const int kind = event->response_type & 0x7f;
        if (kind == XCB_FOCUS_IN || kind == XCB_FOCUS_OUT) {
            const auto *focus = reinterpret_cast<const xcb_focus_in_event_t *>(event);
            add(u"X %1 %2 detail %3 mode %4"_s.arg(kind == XCB_FOCUS_IN ? u"FocusIn"_s : u"FocusOut"_s)
                    .arg(focus->event, 0, 16)
                    .arg(focus->detail)
                    .arg(focus->mode));
        } else if (kind == XCB_CLIENT_MESSAGE) {
            const auto *client = reinterpret_cast<const xcb_client_message_event_t *>(event);
            add(u"X client message %1 to %2, %3"_s.arg(client->type)
                    .arg(client->window, 0, 16)
                    .arg(client->data.data32[0]));
        }
        return false;
    }
    QString text() const { return m_lines.join(u"\n"_s); }

private:
    void add(const QString &line)
    {
        m_lines << line;
        if (m_lines.size() > 16)
            m_lines.removeFirst();
    }
    QStringList m_lines;
};

// Whether the X server shows the monitors where the set-up has them.
bool monitorsAsSetUp()
{
    return monitorsAt(g_setup.monitors);
}

// Qt's screen for a monitor of the set-up (Qt lists the primary one first).
QScreen *screenOf(int monitor)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.size() == 1)
        return screens.front();
    for (QScreen *screen : screens) {
        if (screen->name() == u"DUMMY%1"_s.arg(monitor))
            return screen;
    }
    return nullptr;
}

// How often a window was taken off the screen (an event filter on its native window).
struct Unmaps : QObject
{
    int count = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Hide)
            ++count;
        return false;
    }
};

// The moves the application itself asks for of a window (an event filter on it).
struct OwnMoves : QObject
{
    QList<QPoint> moves;
    QList<QSize> sizes;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Move && !e->spontaneous())
            moves << static_cast<QWidget *>(o)->pos();
        if (e->type() == QEvent::Resize && !e->spontaneous())
            sizes << static_cast<QWidget *>(o)->size();
        return false;
    }
    // The sizes asked for at `scale` whose frame (margins `margins`, in the server's pixels)
    // would not fit in `free` from where it was dropped, at `at`: such a size (the minimum at the
    // new scale) would take the window beyond the free area or from its place.
    QStringList beyond(const QRect &free, const QPoint &at, const QSize &margins, qreal scale) const
    {
        QStringList resized;
        for (const QSize &s : sizes) {
            const QSize device(int(std::lround(s.width() * scale)), int(std::lround(s.height() * scale)));
            if (!free.contains(QRect(at, device + margins)))
                resized << u"%1x%2"_s.arg(s.width()).arg(s.height());
        }
        return resized;
    }
    // The places asked for other than the frame's place `at` on a monitor whose origin
    // is `origin` and scale `scale` (in the server's pixels): Qt may be told the place
    // the window already has, at the scale of the monitor it is on now.
    QStringList awayFrom(const QPoint &at, const QPoint &origin, qreal scale) const
    {
        QStringList away;
        for (const QPoint &p : moves) {
            const QPoint device = origin + (p - origin) * scale;
            // Qt counts the frame's margins at the scale it last knew: up to a title
            // bar's height off. A move back at the other scale is hundreds of pixels.
            if (std::abs(device.x() - at.x()) > 32 || std::abs(device.y() - at.y()) > 32)
                away << u"%1,%2"_s.arg(p.x()).arg(p.y());
        }
        return away;
    }
};

bool canMakeTwoMonitors()
{
    return !QStandardPaths::findExecutable(u"Xorg"_s).isEmpty()
           && !QStandardPaths::findExecutable(u"xrandr"_s).isEmpty()
           && QFile::exists(u"/usr/lib/xorg/modules/drivers/dummy_drv.so"_s) && ::geteuid() == 0;
}

} // namespace

class tst_ScreenMatrix : public QObject
{
    Q_OBJECT

    ManagedDesktop *m_desktop = nullptr;
    FocusLog *m_focusLog = nullptr;
    QRandomGenerator m_random;

    // The whole frame of `window` by the window manager's account, checked against the monitor
    // holding it: inside what that monitor leaves free.
    QRect waitForFittedFrame(QWidget *window, const QString &what)
    {
        const quint32 id = quint32(window->winId());
        [&] { QTRY_VERIFY_WITH_TIMEOUT(m_desktop->hasFrameExtents(id) && m_desktop->isShown(id), 20000); }();
        QRect frame;
        int monitor = -1;
        const auto inside = [&] {
            frame = m_desktop->frameOf(id);
            monitor = g_setup.monitorHolding(frame);
            return monitor >= 0 && g_setup.freeArea(monitor).contains(frame);
        };
        [&] {
            QTRY_VERIFY2_WITH_TIMEOUT(inside(),
                                      qPrintable(what + u": frame "_s + describe(frame) + u" outside "_s
                                                 + describe(g_setup.freeArea(std::max(0, monitor)))),
                                      20000);
        }();
        checkKnowsWhereItIs(window, what);
        return frame;
    }

    // The application's own account of where the window is, by which it opens a menu, a tooltip
    // or a dialog on it, is the server's once the window manager has taken up everything asked
    // of it and the application has taken in all the server told it (a few times over: taking it
    // in, the application can ask more of the manager). A window whose place Qt lost (Qt drops
    // the manager's moves of a window it has on no screen, as one does while its monitor goes)
    // would open them where it no longer is. Compared where the contents' corner lies on the
    // root, in the server's pixels, a pixel or two allowed for a fractional scale's rounding.
    void checkKnowsWhereItIs(QWidget *window, const QString &what)
    {
        QPoint own, server;
        const auto agree = [&] {
            const std::optional<QRect> there = workarea::geometryOf(quint32(window->winId()));
            if (!there || !window->windowHandle())
                return false;
            server = there->topLeft();
            own = QHighDpi::toNativeGlobalPosition(window->mapToGlobal(QPoint(0, 0)), window->windowHandle());
            return std::abs(own.x() - server.x()) <= 2 && std::abs(own.y() - server.y()) <= 2;
        };
        X11EventBarrier barrier;
        for (int round = 0; round < 4 && !agree(); ++round) {
            QVERIFY2(m_desktop->waitForManager(), qPrintable(what));
            QVERIFY2(barrier.pass(), qPrintable(what));
            QCoreApplication::sendPostedEvents();
        }
        QVERIFY2(agree(), qPrintable(what
                                     + u": the application has it at %1,%2, the server at %3,%4"_s.arg(own.x())
                                           .arg(own.y())
                                           .arg(server.x())
                                           .arg(server.y())));
    }

    // At its own size where the monitor has room for it, shrunk to the room where not (once
    // the window manager's frame is known, the window takes the room it leaves).
    void checkOwnSize(QWidget *window, QSize own, const QString &what)
    {
        QSize expected;
        const auto fits = [&] {
            // Read each time: Qt can count the window on another monitor until it has heard the
            // server's last report.
            const qreal f = window->devicePixelRatioF();
            // At a fractional scale the frame openbox announces before the map can be taller
            // than the one it draws, and the window keeps the smaller room: a few pixels are
            // allowed there (a size read in the wrong pixels is off by a third).
            const int slack = f != std::round(f) ? 8 : 2;
            const QRect frame = m_desktop->frameOf(quint32(window->winId()));
            const QRect free = g_setup.freeArea(std::max(0, g_setup.monitorHolding(frame)));
            const QSize room(int((free.width() - (frame.width() - window->width() * f)) / f),
                             int((free.height() - (frame.height() - window->height() * f)) / f));
            expected = own.boundedTo(room);
            return std::abs(window->width() - expected.width()) <= slack
                   && std::abs(window->height() - expected.height()) <= slack;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(fits(),
                                  qPrintable(what
                                             + u": %1x%2, expected %3x%4"_s.arg(window->width())
                                                   .arg(window->height())
                                                   .arg(expected.width())
                                                   .arg(expected.height())),
                                  10000);
    }

    // A dialog: centred on its window where the server has that window, as far as the free area
    // lets it be (pushed in from an edge it would cross, along that edge only), never taken for
    // placed on purpose (Qt centres it again at its next show).
    // The dialog's layout may still settle to its size after the map: it is centred once it
    // has. Where the monitors no longer stand as set up (`monitorsNow`, in the server's pixels),
    // only a dialog smaller than its window is checked, centred inside that window's frame as far
    // as the panels' struts leave room on that window's monitor: the panels of a monitor that
    // went stay where they were, and their struts can reserve part of the monitor now there. The
    // window manager can leave that part to a maximized window: openbox counts a strut as no
    // larger than half the screen as it was whenever it last counted it (with one small monitor
    // left in an earlier case, for good), less than the panel announces.
    void checkCentredOn(QWidget *dialog, QWidget *owner, const QString &what, const QList<QRect> &monitorsNow = {})
    {
        QVERIFY2(!dialog->testAttribute(Qt::WA_Moved), qPrintable(what));
        QRect frame, ownerFrame, free;
        bool shown = false;
        const auto centred = [&] {
            // Only once the window manager shows it: until then the server has the dialog where
            // the application put it, not yet framed, and while the manager takes it in hand it
            // lies in a new frame at the screen's corner (its contents at 0,0, the title bar
            // above the screen) until the manager places that frame. Neither is where the dialog
            // is shown.
            frame = m_desktop->frameOf(quint32(dialog->winId()));
            ownerFrame = m_desktop->frameOf(quint32(owner->winId()));
            shown = m_desktop->isShown(quint32(dialog->winId()));
            if (!shown)
                return false;
            // On its window's monitor: pushed against an edge of another one is no centring.
            free = g_setup.freeArea(std::max(0, g_setup.monitorHolding(ownerFrame)));
            if (!monitorsNow.isEmpty()) {
                QRect monitor;
                for (const QRect &m : monitorsNow) {
                    const QRect common = m & ownerFrame, most = monitor & ownerFrame;
                    if (qint64(common.width()) * common.height() > qint64(most.width()) * most.height())
                        monitor = m;
                }
                free = ownerFrame & workarea::freeArea(monitor).value_or(monitor);
            }
            const QPoint centre = ownerFrame.center() - QPoint(frame.width() / 2, frame.height() / 2);
            const QPoint expected(std::max(free.left(), std::min(centre.x(), free.right() + 1 - frame.width())),
                                  std::max(free.top(), std::min(centre.y(), free.bottom() + 1 - frame.height())));
            const QPoint offset = frame.topLeft() - expected;
            return free.contains(frame) && std::abs(offset.x()) <= 3 && std::abs(offset.y()) <= 3;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(centred(),
                                  qPrintable(what + u": "_s + describe(frame) + (shown ? u""_s : u" (not shown)"_s)
                                             + u" around "_s + describe(ownerFrame) + u" in "_s + describe(free)),
                                  10000);
    }

    // The rename dialog of the sidebar's project row, opened as the row's menu does.
    static QWidget *openWorkspaceRename(QWidget *window)
    {
        auto *sidebar = window->findChild<SidebarView *>();
        if (!sidebar)
            return nullptr;
        sidebar->presentWorkspaceRename(WorkspaceView{u"w1"_s, u"/src/one"_s, u"One"_s, {}, {}, {}});
        QWidget *dialog = nullptr;
        [&] { QTRY_VERIFY((dialog = visibleDialog(window, u"rename-workspace-dialog"_s))); }();
        return dialog;
    }

    // The dialog the Settings window's credentials section opens for the name typed there.
    static QWidget *openCredentialDialog(QWidget *settings)
    {
        auto *section = settings->findChild<QAbstractButton *>(u"settings-section-"_s
                                                               + settingsSectionRawValue(SettingsSection::Credentials));
        if (!section)
            return nullptr;
        QTest::mouseClick(section, Qt::LeftButton);
        QLineEdit *name = nullptr;
        [&] { QTRY_VERIFY((name = settings->findChild<QLineEdit *>(u"settings-credential-ref"_s))); }();
        auto *set = settings->findChild<QAbstractButton *>(u"settings-credential-set"_s);
        if (!name || !set)
            return nullptr;
        name->clear();
        QTest::keyClicks(name, u"API_KEY"_s);
        QTest::mouseClick(set, Qt::LeftButton);
        QWidget *dialog = nullptr;
        [&] { QTRY_VERIFY((dialog = visibleDialog(settings, u"settings-credential-dialog"_s))); }();
        return dialog;
    }

    // Where the keyboard is by the window manager's and by Qt's account.
    QString whoIsActive(QWidget *window)
    {
        const QWidget *active = QApplication::activeWindow();
        const QWindow *focus = QGuiApplication::focusWindow();
        return u"main window %1, manager's active window %2, input focus %5, Qt's active %3, focus window %4"_s
                   .arg(window->winId(), 0, 16)
                   .arg(m_desktop->activeWindow(), 0, 16)
                   .arg(active ? active->objectName() + u" "_s + QString::number(active->winId(), 16) : u"none"_s)
                   .arg(focus ? focus->objectName() + u" "_s + QString::number(focus->winId(), 16) : u"none"_s)
                   .arg(m_desktop->inputFocus(), 0, 16)
               + u"\n"_s + m_focusLog->text();
    }

    // Drags the window's frame (now at `frame`) by its title bar until its corner is at `target`.
    void dragByTitleBar(quint32 id, const QRect &frame, const QPoint &target, const QString &what)
    {
        // Held a few pixels into the title bar, the pointer takes the frame's corner along: in the
        // middle of it, or, where that would end off every monitor (a frame as wide as a large
        // monitor, dropped onto a small one), in the middle of the part that ends on the monitor
        // holding most of the title bar there, as a user would hold it. The X server keeps the
        // pointer on the monitors: aimed off them, the drag stops at the edge of the monitor the
        // pointer leaves, and the manager leaves the frame short of the target.
        const int row = target.y() + 8;
        int along = frame.width() / 2;
        const auto onAMonitor = [&](const QPoint &p) {
            return std::any_of(g_setup.monitors.cbegin(), g_setup.monitors.cend(),
                               [&](const QRect &m) { return m.contains(p); });
        };
        if (!onAMonitor(target + QPoint(along, 8))) {
            int widest = 0;
            for (const QRect &m : g_setup.monitors) {
                const int left = std::max(m.left(), target.x());
                const int right = std::min(m.right(), target.x() + frame.width() - 1);
                if (m.top() <= row && row <= m.bottom() && right - left > widest) {
                    widest = right - left;
                    along = (left + right) / 2 - target.x();
                }
            }
        }
        const QPoint grab = frame.topLeft() + QPoint(along, 8);
        const QPoint dropAt = target + QPoint(along, 8);
        // Each step once the last is through, as a hand moves: the manager takes the press
        // as the start of a move only once the pointer has left it.
        const QList<QStringList> steps{{u"mousemove"_s, u"--sync"_s, QString::number(grab.x()),
                                        QString::number(grab.y())},
                                       {u"mousedown"_s, u"1"_s},
                                       {u"mousemove"_s, u"--sync"_s, QString::number(grab.x() + 20),
                                        QString::number(grab.y() + 20)},
                                       {u"mousemove"_s, u"--sync"_s, QString::number(dropAt.x()),
                                        QString::number(dropAt.y())},
                                       {u"mouseup"_s, u"1"_s}};
        for (const QStringList &step : steps)
            QVERIFY2(run(u"xdotool"_s, step), qPrintable(what + u": "_s + step.join(u' ')));
        // Let go where aimed: a pointer held back at a monitor's edge drops the frame elsewhere.
        const std::optional<QPoint> let = pointerNow();
        QVERIFY2(let == dropAt, qPrintable(what + u": the pointer let go at "_s
                                           + (let ? u"%1,%2"_s.arg(let->x()).arg(let->y()) : u"?"_s)));
        // On a busy machine the manager can take the press for a click and never start
        // the move: the manager moves it then, as for a pager.
        if (!QTest::qWaitFor([&] { return m_desktop->frameOf(id).topLeft() != frame.topLeft(); }, 5000))
            m_desktop->moveFrame(id, target);
    }

    // The two monitors of two scales a drop goes between: one pair of those where the main window
    // at its least size lands inside the other's free area one way at least (or, in a set-up
    // given by hand with none, of any two scales).
    std::optional<std::pair<int, int>> dropPair()
    {
        QList<std::pair<int, int>> pairs;
        for (const auto &[from, to] : g_setup.dropPairs()) {
            const std::pair<int, int> pair(std::min(from, to), std::max(from, to));
            if (!pairs.contains(pair))
                pairs << pair;
        }
        for (int a = 0; pairs.isEmpty() && a < g_setup.monitorScales.size(); ++a) {
            for (int b = a + 1; b < g_setup.monitorScales.size(); ++b) {
                if (g_setup.monitorScales[a] != g_setup.monitorScales[b])
                    pairs << std::pair(a, b);
            }
        }
        if (pairs.isEmpty())
            return std::nullopt;
        return pairs.size() == 1 ? pairs.front() : pairs[int(m_random.bounded(int(pairs.size())))];
    }

    static bool integralScale(int monitor)
    {
        const qreal f = g_setup.monitorScales.value(monitor, g_setup.scale);
        return std::abs(f - std::round(f)) < 1e-6;
    }

    // The corner of a monitor's free area in the application's coordinates, as Qt maps the
    // screen's pixels: around its origin, at its scale. (Qt's own available geometry of a screen
    // is the window manager's work area, one rectangle for the whole desktop, cut to the screen:
    // panels on the other monitors can push that rectangle off this one, and it is empty then,
    // its corner elsewhere.)
    static QPoint freeCorner(int monitor, const QScreen *screen)
    {
        const qreal f = screen->devicePixelRatio();
        const QPoint origin = screen->geometry().topLeft();
        const QPoint free = g_setup.freeArea(monitor).topLeft() - origin;
        return origin + QPoint(int(std::ceil(free.x() / f - 1e-9)), int(std::ceil(free.y() / f - 1e-9)));
    }

    // NBD_TRACE_GEOMETRY: the window's moves and resizes, to follow a failing set-up.
    static void traceGeometry(QWidget *window)
    {
        if (qEnvironmentVariableIsSet("NBD_TRACE_GEOMETRY")) {
            struct Trace : QObject
            {
                bool eventFilter(QObject *o, QEvent *e) override
                {
                    auto *w = static_cast<QWidget *>(o);
                    if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show)
                        qInfo("%s %d%s %s on %s min %dx%d", qPrintable(w->objectName()), int(e->type()),
                              e->spontaneous() ? " from the server" : "", qPrintable(describe(w->geometry())),
                              w->screen() ? qPrintable(w->screen()->name()) : "-", w->minimumWidth(),
                              w->minimumHeight());
                    return false;
                }
            };
            if (window->findChild<QObject *>(u"geometry-trace"_s, Qt::FindDirectChildrenOnly))
                return;
            auto *trace = new Trace;
            trace->setObjectName(u"geometry-trace"_s);
            trace->setParent(window);
            window->installEventFilter(trace);
            qInfo("initial %s %s", qPrintable(window->objectName()), qPrintable(describe(window->geometry())));
        }
    }

private:
    // The main window made about as large as the monitor it is on lets it be, then moved by the
    // window manager or dragged by its title bar onto the pair's other monitor, near the corner of that
    // monitor's free area (a few pixels either side of it), in a seeded order both ways. Its whole frame ends in that free area: where the manager put it
    // when the frame lay wholly inside there, else the least way in from there (a pixel either
    // way at a fractional scale).
    void moveLargeWindowsOntoTheOtherScale(const QPointer<MainWindow> &window, quint32 id, std::pair<int, int> pair)
    {
        X11EventBarrier barrier;
        const int monitors[2]{pair.first, pair.second};
        const int unscaled = integralScale(pair.first) ? 0 : 1;
        const auto area = [](const QRect &r) { return qint64(r.width()) * r.height(); };
        const int roomier = area(g_setup.freeArea(pair.first)) >= area(g_setup.freeArea(pair.second)) ? 0 : 1;
        for (int move = 0; move < 8; ++move) {
            // The first three as they once went wrong: by the manager onto the scaled monitor, just
            // under the window's least size there, and back to the unscaled one's corner; then by
            // the title bar from the roomier monitor into the other's corner (with a small monitor
            // under a large one, the window's centre then lies on neither).
            const bool fixed = move < 3;
            const int way = fixed ? (move == 0   ? unscaled
                                     : move == 1 ? 1 - unscaled
                                                 : roomier)
                                  : int(m_random.bounded(2));
            const int from = monitors[way];
            const int to = monitors[1 - way];
            const QRect leaving = g_setup.freeArea(from);
            const QRect free = g_setup.freeArea(to);
            // Even at its least size mostly on the monitor it is on: no move from the other.
            if (!g_setup.bringsOnto(g_setup.monitorHolding(m_desktop->frameOf(id)), from,
                                    QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight),
                                    m_desktop->frameMargins(id))) {
                qInfo("move %d: the window never goes onto monitor %d", move + 1, from);
                continue;
            }
            // As large as the free area of the monitor it leaves, or a pixel or two less; or, where
            // that is smaller, just under the window's least size in the other monitor's pixels,
            // where its minimum comes down to it, and up again once it is back (the manager keeps
            // it within the window's limits).
            const int less = int(m_random.bounded(3));
            QSize contents = leaving.size() - m_desktop->frameMargins(id) - QSize(less, less);
            if (fixed ? move == 0 : m_random.bounded(2) == 0) {
                const qreal f = g_setup.monitorScales[to];
                contents = contents.boundedTo(QSize(int(MainWindow::kMinimumWidth * f) - 1 - less,
                                                    int(MainWindow::kMinimumHeight * f) - 1 - less));
            }
            // No larger than the other monitor's free area where most of the frame would lie
            // elsewhere there (on a monitor beyond it, or on the one it leaves): the fit takes the
            // monitor that holds most of a frame.
            if (g_setup.monitorHolding(QRect(free.topLeft(), contents + m_desktop->frameMargins(id))) != to)
                contents = contents.boundedTo(free.size() - m_desktop->frameMargins(id) - QSize(less, less));
            const QRect frame0 = m_desktop->frameOf(id);
            m_desktop->moveFrame(id, leaving.topLeft(), contents);
            // Once the manager has resized it (it may keep the size it has), and the application
            // has dealt with that.
            (void)QTest::qWaitFor([&] { return m_desktop->frameOf(id).size() != frame0.size(); }, 5000);
            const auto settle = [&] {
                QVERIFY(barrier.pass());
                QCoreApplication::sendPostedEvents();
                QVERIFY(barrier.pass());
            };
            settle();
            // Into the corner again, where the manager's own later steps for the new size took it
            // elsewhere. (The manager can still take the frame's corner for the contents' there, a
            // frame's margin up and left: what is checked is where the window goes from there.)
            m_desktop->moveFrame(id, leaving.topLeft());
            QTRY_VERIFY2_WITH_TIMEOUT(window->screen() == screenOf(from)
                                          && g_setup.monitorHolding(m_desktop->frameOf(id)) == from,
                                      qPrintable(u"move %1, made large on monitor %2: %3"_s.arg(move + 1).arg(from).arg(
                                          describe(m_desktop->frameOf(id)))),
                                      20000);
            settle();
            const QRect frame = m_desktop->frameOf(id);
            static const QList<int> offsets{-2, -1, 0, 0, 1, 2, 31};
            const QPoint target = free.topLeft()
                                  + (fixed ? (move < 2 ? QPoint(0, 1 - move) : QPoint(1, 1))
                                           : QPoint(offsets[m_random.bounded(int(offsets.size()))],
                                                    offsets[m_random.bounded(int(offsets.size()))]));
            const bool byTitleBar = fixed ? move == 2 : m_random.bounded(3) == 0;
            const QString what = u"move %1 %2 from monitor %3 %4 to %5,%6"_s.arg(move + 1)
                                     .arg(byTitleBar ? u"by the title bar"_s : u"by the window manager"_s)
                                     .arg(from)
                                     .arg(describe(frame))
                                     .arg(target.x())
                                     .arg(target.y());
            // Where the frame at the target still lies mostly on another monitor (the one it
            // leaves, for a window as large as a much larger monitor; with three, the one beside
            // the target's, which a frame moved a little into the target's can reach further
            // into), either monitor may take it: the application counts the frame's share of each
            // in its own coordinates, at one monitor's scale. It is fitted into the free area of
            // the one it ends on then.
            const auto share = [&](int monitor) {
                const QRect common = g_setup.monitors[monitor] & QRect(target, frame.size());
                return qint64(common.width()) * common.height();
            };
            bool eitherMonitor = false;
            for (int other = 0; other < g_setup.monitors.size(); ++other)
                eitherMonitor = eitherMonitor || (other != to && share(to) <= share(other));
            const auto landsOn = [&](const QRect &now) {
                return eitherMonitor ? std::max(0, g_setup.monitorHolding(now)) : to;
            };
            if (byTitleBar) {
                dragByTitleBar(id, frame, target, what);
                if (QTest::currentTestFailed())
                    return;
            } else {
                m_desktop->moveFrame(id, target);
            }
            // Checked once the manager has made the move: a window too large for the other monitor
            // is to end where it started, and is there before the move too.
            QVERIFY2(m_desktop->waitForManager(), qPrintable(what));
            // Dropped by the title bar, the manager may stop it at the monitor's edge: only the
            // free area counts then.
            const auto expected = [&](const QRect &now) {
                if (byTitleBar)
                    return now.topLeft();
                const QRect landing = g_setup.freeArea(landsOn(now));
                if (landing.contains(QRect(target, frame.size())))
                    return target;
                return QPoint(std::max(landing.left(), std::min(target.x(), landing.right() + 1 - now.width())),
                              std::max(landing.top(), std::min(target.y(), landing.bottom() + 1 - now.height())));
            };
            // At a scale above 1 the window lands on a place Qt can ask for: whole pixels of the
            // application's coordinates (at 2, contents on even device pixels only, the frame's
            // border one off them), at a fractional scale one device pixel kept back at the far
            // edge too (and a frame as wide as the free area counts a pixel wider there). Against
            // the far edge that adds up to two pixels of the application's coordinates: the frame's
            // border counted whole, the size and the place each rounded, and the pixel kept back
            // (four device pixels at 1.75).
            const auto slack = [&](int monitor) {
                const qreal f = g_setup.monitorScales.value(monitor, g_setup.scale);
                return integralScale(monitor) ? int(std::lround(f)) - 1 : std::max(3, int(std::ceil(2 * f)));
            };
            QRect now;
            const auto fitted = [&] {
                now = m_desktop->frameOf(id);
                const int on = landsOn(now);
                const QPoint off = now.topLeft() - expected(now);
                return window->screen() == screenOf(on) && g_setup.freeArea(on).contains(now)
                       && std::abs(off.x()) <= slack(on) && std::abs(off.y()) <= slack(on);
            };
            QTRY_VERIFY2_WITH_TIMEOUT(fitted(), qPrintable(what + u": at "_s + describe(now)), 20000);
            // And stays there once the application has dealt with what the move told it.
            settle();
            QTRY_VERIFY2_WITH_TIMEOUT(fitted(), qPrintable(what + u": then at "_s + describe(now)), 20000);
            checkKnowsWhereItIs(window, what);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        m_random.seed(quint32(qEnvironmentVariableIntValue("NBD_SEED")));
        m_desktop = new ManagedDesktop;
        m_focusLog = new FocusLog;
        std::vector<ManagedDesktop::Panel> panels;
        for (const ScreenSetup::Panel &p : g_setup.panels) {
            const auto edge = p.edge == 'b'   ? ManagedDesktop::Panel::Bottom
                              : p.edge == 'l' ? ManagedDesktop::Panel::Left
                              : p.edge == 'r' ? ManagedDesktop::Panel::Right
                                              : ManagedDesktop::Panel::Top;
            panels.push_back({edge, p.thickness, g_setup.monitors[p.monitor]});
        }
        m_desktop->start(panels);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(QGuiApplication::screens().size(), g_setup.monitors.size());
    }
    void cleanup()
    {
        if (QTest::currentTestFailed() && m_desktop)
            qInfo("window manager: %s", qPrintable(m_desktop->managerState()));
    }
    void cleanupTestCase()
    {
        delete m_focusLog;
        delete m_desktop;
    }

    void everyWindowFitsEachTimeItOpens()
    {
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(!app.store()->sessions()->sessions().empty());
        app.store()->selection()->selectSession(u"s1"_s);
        QPointer<MainWindow> window = app.entry->mainWindow();
        traceGeometry(window);
        QVERIFY(QTest::qWaitForWindowExposed(window, 20000));
        QRect frame = waitForFittedFrame(window, u"main window"_s);
        // New windows open on the monitor under the pointer. The pointer stays at one place
        // between them: the centre of the monitor of the largest scale where each monitor has a
        // scale of its own, else where it is. For some opens of the Settings window it stands
        // on the outermost pixels of a monitor at a fractional scale instead (the last row or
        // column can come out past the screen's edge in the application's coordinates): of the
        // largest scale's monitor in place of that centre, and of every other one but the
        // primary (where a pointer on no screen leads anyway) in opens of their own.
        int home = -1;
        QPoint homeAt;
        if (!g_setup.monitorScales.isEmpty()) {
            home = int(std::max_element(g_setup.monitorScales.cbegin(), g_setup.monitorScales.cend())
                       - g_setup.monitorScales.cbegin());
            homeAt = g_setup.monitors[home].center();
        } else {
            const std::optional<QPoint> now = pointerNow();
            QVERIFY(now);
            homeAt = *now;
        }
        QList<std::pair<int, QPoint>> edges; // a monitor, a place on its outermost pixels
        for (int i = 0; i < g_setup.monitors.size(); ++i) {
            if (integralScale(i) || (i != home && i == g_setup.primary))
                continue;
            const QRect m = g_setup.monitors[i];
            for (const QPoint &at :
                 {QPoint(m.center().x(), m.bottom()), QPoint(m.right(), m.center().y()), m.topLeft(), m.bottomRight()})
                edges.push_back({i, at});
        }
        // The largest scale's monitor's first: they take the place of opens at its centre.
        std::stable_partition(edges.begin(), edges.end(), [&](const auto &edge) { return edge.first == home; });
        const auto ownEdgeOpens =
            int(std::count_if(edges.cbegin(), edges.cend(), [&](const auto &edge) { return edge.first != home; }));
        std::optional<QPoint> pointerAt = home >= 0 ? std::nullopt : std::optional(homeAt);
        const auto putPointer = [&](const QPoint &at) {
            if (at != pointerAt
                && !run(u"xdotool"_s, {u"mousemove"_s, u"--sync"_s, QString::number(at.x()), QString::number(at.y())}))
                return false;
            pointerAt = at;
            return true;
        };
        QVERIFY(putPointer(homeAt));
        checkOwnSize(window, QSize(MainWindow::kPreferredWidth, MainWindow::kPreferredHeight), u"main window"_s);
        QTRY_VERIFY_WITH_TIMEOUT(window->isActiveWindow(), 20000);
        JSONValue::Elements options;
        for (const QString &value : {u"read-only"_s, u"danger-full-access"_s})
            options.push_back(JSONValue::object({{u"value"_s, value}, {u"name"_s, value}}));
        app.world.pushProjection(u"s1"_s, u"permissions"_s,
                                 JSONValue::object({{u"options"_s, JSONValue::array(std::move(options))},
                                                    {u"current"_s, u"read-only"_s}}));

        struct Kind
        {
            QString name;
            std::function<QWidget *()> open; // the window, shown
            bool dialog;
        };
        // The window a dialog belongs to where that is not the main window (it is closed with
        // the dialog).
        QPointer<QWidget> owner;
        const QList<Kind> kinds{
            {u"Settings window"_s,
             [&]() -> QWidget * {
                 QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
                 [&] { QTRY_VERIFY(app.entry->settingsWindow()); }();
                 return app.entry->settingsWindow();
             },
             false},
            {u"Settings sheet"_s,
             [&]() -> QWidget * {
                 auto *button = window->findChild<QAbstractButton *>(u"sidebar-settings-button"_s);
                 if (!button)
                     return nullptr;
                 QTest::mouseClick(button, Qt::LeftButton);
                 return visibleDialog(window, u"settings-sheet"_s);
             },
             true},
            {u"启用完全访问？"_s,
             [&]() -> QWidget * {
                 auto *button = window->findChild<QAbstractButton *>(u"composer-permission-menu"_s);
                 [&] { QTRY_VERIFY_WITH_TIMEOUT(button && button->isVisible(), 20000); }();
                 if (!button || !button->isVisible())
                     return nullptr;
                 QTest::mouseClick(button, Qt::LeftButton);
                 QMenu *menu = nullptr;
                 [&] { QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget()))); }();
                 if (!menu)
                     return nullptr;
                 for (QAction *action : menu->actions()) {
                     if (action->text().startsWith(u"完全访问"_s)) {
                         menu->close();
                         action->trigger();
                     }
                 }
                 auto *composer = window->findChild<ComposerView *>();
                 return composer ? composer->fullAccessConfirmation() : nullptr;
             },
             true},
            {u"设置凭据"_s,
             [&]() -> QWidget * {
                 QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
                 QWidget *settings = nullptr;
                 [&] { QTRY_VERIFY((settings = app.entry->settingsWindow()) && settings->isVisible()); }();
                 if (!settings)
                     return nullptr;
                 owner = settings;
                 traceGeometry(settings);
                 return openCredentialDialog(settings);
             },
             true},
            {u"重命名会话"_s,
             [&]() -> QWidget * {
                 // The row's own dialog (the sidebar may be folded into its rail on a small
                 // screen, with no rows to ask).
                 return openTextFieldDialog(window, u"rename-session-dialog"_s, u"重命名会话"_s, u"输入新的会话标题"_s,
                                            u"s1"_s, 260, [](const QString &) {});
             },
             true},
            {u"重命名项目"_s, [&]() -> QWidget * { return openWorkspaceRename(window); }, true},
            {u"移除项目"_s,
             [&]() -> QWidget * {
                 auto *sidebar = window->findChild<SidebarView *>();
                 if (!sidebar)
                     return nullptr;
                 sidebar->confirmWorkspaceRemoval(WorkspaceView{u"w1"_s, u"/src/one"_s, u"One"_s, {}, {}, {}});
                 QWidget *dialog = nullptr;
                 [&] { QTRY_VERIFY((dialog = visibleDialog(window, u"remove-workspace-dialog"_s))); }();
                 return dialog;
             },
             true},
        };
        // Each kind opened one to three times, all in a seeded order; with monitors of two scales
        // the Settings window (a window of a fixed largest size, opened on the larger scale's
        // monitor) seven more times: the window manager's framing of it can go one of two ways.
        QList<int> order;
        for (int k = 0; k < kinds.size(); ++k) {
            const int more = k == 0 && !g_setup.monitorScales.isEmpty() ? 7 : 0;
            for (int n = 1 + m_random.bounded(3) + more; n > 0; --n)
                order << k;
        }
        std::shuffle(order.begin(), order.end(), m_random);
        // Then the Settings window once more for each place on another monitor's edge (the draws
        // left for the next cases stay as they were).
        for (int n = 0; n < ownEdgeOpens; ++n)
            order << 0;
        int opened = 0;
        qsizetype settingsOpened = 0;
        bool busyOpen = false;
        const auto resume = qScopeGuard([&] { m_desktop->resumeManager(); });
        for (const int k : order) {
            const Kind &kind = kinds[k];
            const QString what = kind.name + u" (open %1)"_s.arg(++opened);
            owner = nullptr;
            // The Settings window's first open comes while the window manager is busy: the
            // manager takes up everything asked of it for the window (its frame's extents, its
            // place, its map) in one go.
            const bool settingsWindow = kind.name == u"Settings window"_s;
            const QPoint pointer =
                settingsWindow && settingsOpened < edges.size() ? edges[settingsOpened].second : homeAt;
            settingsOpened += settingsWindow ? 1 : 0;
            QVERIFY2(putPointer(pointer), qPrintable(what));
            const bool busy = settingsWindow && !std::exchange(busyOpen, true);
            if (busy)
                QVERIFY(m_desktop->pauseManager());
            // Every size the Settings window's frame is shown at, from the start.
            const bool watched = k == 0;
            if (watched)
                m_desktop->watchFrames();
            const auto unwatch = qScopeGuard([&] {
                if (watched)
                    m_desktop->unwatchFrames();
            });
            QPointer<QWidget> shown = kind.open();
            QVERIFY2(shown, qPrintable(what));
            traceGeometry(shown);
            // A dialog stays on screen from the moment it opens: unmapped again on its way (a
            // message box Qt sized 0 px wide where its screen's available geometry is empty),
            // it comes back only if the window manager takes the new map in, and the window it
            // blocks waits on it unseen.
            Unmaps unmaps;
            if (kind.dialog && shown->windowHandle())
                shown->windowHandle()->installEventFilter(&unmaps);
            std::optional<QRect> firstShown;
            if (busy) {
                const quint32 id = quint32(shown->winId());
                X11EventBarrier barrier;
                QVERIFY(barrier.pass());
                m_desktop->resumeManager();
                // Where the manager first shows the frame, before the application hears of it
                // (the event loop does not run): its own doing with what it was asked.
                const auto onScreen = [&] { return m_desktop->isShown(id) && m_desktop->hasFrameExtents(id); };
                for (QDeadlineTimer deadline(20000); !onScreen() && !deadline.hasExpired();) {
                }
                QVERIFY2(onScreen(), qPrintable(what));
                firstShown = m_desktop->frameOf(id);
            }
            // Held through a guard: a window that goes while it is awaited fails the check.
            QTRY_VERIFY2_WITH_TIMEOUT(shown && shown->windowHandle() && shown->windowHandle()->isExposed(),
                                      qPrintable(what + (shown ? u": not shown"_s : u": gone"_s)), 20000);
            frame = waitForFittedFrame(shown, what);
            if (QTest::currentTestFailed())
                return;
            if (settingsWindow) {
                const auto under = std::find_if(g_setup.monitors.cbegin(), g_setup.monitors.cend(),
                                                [&](const QRect &m) { return m.contains(pointer); });
                const int monitor = under == g_setup.monitors.cend() ? -1 : int(under - g_setup.monitors.cbegin());
                QVERIFY2(monitor < 0 || g_setup.monitorHolding(frame) == monitor,
                         qPrintable(what
                                    + u": the pointer at %1,%2 on monitor %3, opened at "_s.arg(pointer.x())
                                          .arg(pointer.y())
                                          .arg(monitor)
                                    + describe(frame)));
            }
            if (firstShown) {
                // Shown from the start on the monitor where it ends, whole in what that monitor
                // leaves free: never for a moment in another monitor's corner.
                const int monitor = g_setup.monitorHolding(frame);
                QVERIFY2(g_setup.monitorHolding(*firstShown) == monitor
                             && g_setup.freeArea(monitor).contains(*firstShown),
                         qPrintable(what + u": shown at "_s + describe(*firstShown) + u" before "_s + describe(frame)));
            }
            if (watched) {
                // Shown at its own size from the start: never for a moment at its size counted at
                // another monitor's scale (Qt can follow the window, as the manager frames it, onto
                // the monitor at the root's origin and tell the manager its size limits in that
                // monitor's pixels). At a fractional scale the manager's size steps and its frame
                // announced before the map can leave a few pixels either way.
                const int slack = shown->devicePixelRatioF() != std::round(shown->devicePixelRatioF()) ? 8 : 2;
                for (const QRect &place : m_desktop->shownFramePlaces(quint32(shown->winId())))
                    QVERIFY2(std::abs(place.width() - frame.width()) <= slack
                                 && std::abs(place.height() - frame.height()) <= slack,
                             qPrintable(what + u": shown at "_s + describe(place) + u" before "_s + describe(frame)));
            }
            if (kind.name.startsWith(u"Settings"_s))
                checkOwnSize(shown, shown->maximumSize(), what);
            if (kind.dialog) {
                checkCentredOn(shown, owner ? owner.data() : window.data(), what);
                QVERIFY2(unmaps.count == 0,
                         qPrintable(what + u": taken off the screen %1 times on its way"_s.arg(unmaps.count)));
            }
            if (QTest::currentTestFailed())
                return;
            if (auto *dialog = qobject_cast<QDialog *>(shown.data()))
                dialog->reject();
            else
                shown->close();
            QTRY_VERIFY2(!shown || !shown->isVisible(), qPrintable(what));
            if (owner) {
                owner->close();
                QTRY_VERIFY2(!owner || !owner->isVisible(), qPrintable(what));
            }
            // The modal sheet gives the keyboard back to the window before the next one opens.
            QTRY_VERIFY2_WITH_TIMEOUT(window->isActiveWindow(), qPrintable(what + u": "_s + whoIsActive(window)),
                                      20000);
        }
        // The Quick Ask panel comes up on the monitor under the pointer too, at every edge place.
        QuickAskCoordinator *quickAsk = app.quickAsk();
        for (const auto &[monitor, at] : edges) {
            const QString what =
                u"Quick Ask with the pointer at %1,%2 on monitor %3"_s.arg(at.x()).arg(at.y()).arg(monitor);
            QVERIFY2(putPointer(at), qPrintable(what));
            quickAsk->present();
            const quint32 id = quint32(quickAsk->panel()->winId());
            QTRY_VERIFY2_WITH_TIMEOUT(m_desktop->isShown(id), qPrintable(what), 20000);
            QRect panel;
            QTRY_VERIFY2_WITH_TIMEOUT(g_setup.monitorHolding(panel = m_desktop->frameOf(id)) == monitor,
                                      qPrintable(what + u": at "_s + describe(panel)), 20000);
            quickAsk->dismiss();
            QTRY_VERIFY2_WITH_TIMEOUT(!m_desktop->isShown(id), qPrintable(what), 20000);
        }
        // The pointer back where the next cases' windows are opened under it.
        QVERIFY(putPointer(homeAt));
        app.terminate();
    }

    // With two or three monitors: the monitor under a window goes (the second of two, of three
    // the one the others meet), the others stay where they are. The window's whole frame comes
    // onto a remaining monitor; a maximized window stays maximized. A window the window manager
    // placed wholly inside a remaining monitor as its own went stays where it was put, also
    // when the application hears of the change and of the placement only afterwards, in one go
    // (a busy application, on one CPU): Qt drops the manager's moves of a window it has on no
    // screen, and keeps the place the window had on the monitor that went.
    void aWindowWhoseMonitorGoesComesBack()
    {
        if (g_setup.monitors.size() < 2)
            QSKIP("one monitor in this set-up");
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        // Every monitor back where it was for the next case, also after a failure here.
        const auto restore = qScopeGuard([] {
            if (!monitorsAsSetUp())
                XServer::placeAll(g_setup.monitors, g_setup.primary);
        });
        QPointer<MainWindow> window = app.entry->mainWindow();
        traceGeometry(window);
        QVERIFY(QTest::qWaitForWindowExposed(window, 20000));
        waitForFittedFrame(window, u"main window"_s);
        const quint32 id = quint32(window->winId());
        const int gone = g_setup.middle();
        const qsizetype monitors = g_setup.monitors.size();
        // Where the manager puts Settings as the monitor goes: the first monitor of two, of three
        // one of the two others where it fits.
        QList<int> remaining;
        for (int i = 0; i < monitors; ++i) {
            if (i != gone)
                remaining << i;
        }
        for (const bool maximized : {false, true}) {
            const QString what = maximized ? u"maximized"_s : u"normal"_s;
            QScreen *second = screenOf(gone);
            QVERIFY(second);
            window->showNormal();
            // With three, made smaller first where its frame would not fit there (most of it could
            // lie on a monitor beyond), as a user would.
            const qreal f = second->devicePixelRatio();
            const QRect goneFree = g_setup.freeArea(gone);
            // (Its frame there at that monitor's scale: Qt keeps the window's size in its own
            // coordinates.)
            const QSize margins = m_desktop->frameMargins(id);
            const QSize frameSize = window->size() * f + margins;
            // (Into the corner where it stays larger than the monitor, at its least size.)
            QPoint offset(40, 40);
            if (monitors > 2 && !goneFree.contains(QRect(goneFree.topLeft() + QPoint(40, 40) * f, frameSize))) {
                window->resize(window->size().boundedTo(QSize(int((goneFree.width() - margins.width()) / f) - 80,
                                                              int((goneFree.height() - margins.height()) / f) - 80)));
                offset = QPoint(0, 0);
            }
            // The move reaches the window manager behind a late piece of a change of the monitors
            // (the primary one marked elsewhere and back, as a desktop does in steps), and the
            // application takes that piece in before the manager has moved the window: the
            // server's account is from before the move until the manager answers it. Where the
            // window was made smaller first, the manager may have answered that before it stopped,
            // and the application hears of the resize only with that piece, after the move.
            {
                const auto resume = qScopeGuard([this] { m_desktop->resumeManager(); });
                QVERIFY(m_desktop->pauseManager());
                window->move(freeCorner(gone, second) + offset);
                const int other = g_setup.primary == 0 ? 1 : 0;
                QVERIFY(run(u"xrandr"_s, {u"--output"_s, u"DUMMY%1"_s.arg(other), u"--primary"_s}));
                QVERIFY(run(u"xrandr"_s, {u"--output"_s, u"DUMMY%1"_s.arg(g_setup.primary), u"--primary"_s}));
                X11EventBarrier pieces;
                QVERIFY(pieces.pass());
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents();
                QVERIFY(pieces.pass());
            }
            QTRY_VERIFY2_WITH_TIMEOUT(g_setup.monitorHolding(m_desktop->frameOf(id)) == gone,
                                      qPrintable(what + u": "_s + describe(m_desktop->frameOf(id)) + u" screen "_s
                                                 + describe(second->geometry())),
                                      20000);
            if (maximized) {
                window->showMaximized();
                QTRY_VERIFY_WITH_TIMEOUT(m_desktop->isMaximized(id), 20000);
            }
            QVERIFY(XServer::setMonitor(g_setup, gone, false));
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), monitors - 1, 20000);
            // A maximized window is the window manager's to size (openbox can take one moved off a
            // monitor of three over a panel): on a monitor left, whole.
            QTRY_VERIFY2_WITH_TIMEOUT(maximized && monitors > 2
                                          ? g_setup.onAnotherMonitor(m_desktop->frameOf(id), gone)
                                          : g_setup.onAnotherFreeArea(m_desktop->frameOf(id), gone),
                                      qPrintable(what + u": "_s + describe(m_desktop->frameOf(id))), 20000);
            if (maximized) {
                QVERIFY2(m_desktop->isMaximized(id), qPrintable(what));
                QVERIFY(window->isMaximized());
            }
            checkKnowsWhereItIs(window, what);
            QVERIFY(XServer::setMonitor(g_setup, gone, true));
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), monitors, 20000);
        }

        // The Settings window, small enough for the manager to place it wholly on either monitor,
        // put on the one that goes by the application itself or by the window manager.
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(app.entry->settingsWindow() && app.entry->settingsWindow()->isVisible());
        QPointer<QWidget> settings = app.entry->settingsWindow();
        traceGeometry(settings);
        const quint32 settingsId = quint32(settings->winId());
        // Made smaller by the user, through the window manager, as soon as the window is on
        // screen: a size of its own from now on. The application hears of the resize only
        // after it reached the server, together with the map (a busy application, on one CPU),
        // and may be told of the resize before the window's Expose.
        // Small enough, in the server's pixels at the scale it opens at and at the scale of the
        // monitor that goes (where it takes that size in the server's pixels, and keeps it as the
        // manager moves it off), for the manager to place it wholly on every monitor off its
        // corner (a scale of 2 above a small monitor leaves no room for 400 × 300), the frame
        // counted at most.
        const qreal f = settings->devicePixelRatioF();
        const qreal goneScale = g_setup.monitorScales.value(gone, g_setup.scale);
        const qreal largest = std::max(f, goneScale);
        QSize small(400, 300);
        for (int i = 0; i < monitors; ++i) {
            const QSize room = g_setup.freeArea(i).size() - (i == gone ? QSize(40, 40) : QSize(60, 50)) - QSize(12, 40);
            small = small.boundedTo(QSize(int(room.width() / largest), int(room.height() / largest)));
        }
        small = small.expandedTo(settings->minimumSize());
        const auto shownOnServer = [&] {
            return m_desktop->hasFrameExtents(settingsId) && m_desktop->isShown(settingsId);
        };
        QDeadlineTimer opening(20000);
        while (!shownOnServer() && !opening.hasExpired()) {
        }
        QVERIFY2(shownOnServer(), qPrintable(describe(m_desktop->frameOf(settingsId))));
        // Where the manager draws a frame other than the one the window was fitted with (at a
        // fractional scale), the application fits the window once it hears of it: the user
        // resizes it after that.
        const QRect shown = m_desktop->frameOf(settingsId);
        const int shownOn = g_setup.monitorHolding(shown);
        if (shownOn < 0 || !g_setup.freeArea(shownOn).contains(shown))
            waitForFittedFrame(settings, u"Settings"_s);
        const QSize shownSize = m_desktop->frameOf(settingsId).size();
        QVERIFY(run(u"xdotool"_s,
                    {u"windowsize"_s, QString::number(settingsId), QString::number(int(std::lround(small.width() * f))),
                     QString::number(int(std::lround(small.height() * f)))}));
        while (m_desktop->frameOf(settingsId).size() == shownSize && !opening.hasExpired()) {
        }
        QVERIFY2(m_desktop->frameOf(settingsId).size() != shownSize,
                 qPrintable(u"the manager kept "_s + describe(m_desktop->frameOf(settingsId))));
        // Whether a frame of `size` fits at `offset` into a monitor's free area.
        const auto fitsAt = [&](int monitor, const QPoint &offset, const QSize &size) {
            const QRect free = g_setup.freeArea(monitor);
            return free.contains(QRect(free.topLeft() + offset, size));
        };
        // Its frame on the monitor that goes, in the server's pixels, which the manager keeps as it
        // moves the window off it.
        const QSize onGone =
            QSize(int(std::lround(small.width() * goneScale)), int(std::lround(small.height() * goneScale)))
            + m_desktop->frameMargins(settingsId);
        const auto madeSmall = [&] {
            return std::abs(settings->width() - small.width()) <= 1
                   && std::abs(settings->height() - small.height()) <= 1
                   && std::any_of(remaining.cbegin(), remaining.cend(),
                                  [&](int kept) { return fitsAt(kept, QPoint(60, 50), onGone); })
                   && fitsAt(gone, QPoint(40, 40), onGone);
        };
        X11EventBarrier barrier;
        // Once every event of the map and the resize is in, and what the application queued on
        // the way has run: still the user's size.
        QVERIFY(barrier.pass());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QVERIFY(barrier.pass());
        QVERIFY2(madeSmall(),
                 qPrintable(describe(m_desktop->frameOf(settingsId)) + u" Qt "_s + describe(settings->geometry())));
        for (const bool byManager : {false, true}) {
            const QString what =
                byManager ? u"Settings put there by the window manager"_s : u"Settings put there by the application"_s;
            QScreen *second = screenOf(gone);
            QVERIFY(second);
            if (byManager)
                m_desktop->moveFrame(settingsId, g_setup.freeArea(gone).topLeft() + QPoint(40, 40));
            else
                settings->move(freeCorner(gone, second) + QPoint(40, 40));
            QTRY_VERIFY2_WITH_TIMEOUT(g_setup.freeArea(gone).contains(m_desktop->frameOf(settingsId)),
                                      qPrintable(what + u": "_s + describe(m_desktop->frameOf(settingsId))), 20000);
            QTRY_VERIFY2_WITH_TIMEOUT(settings->screen() == second, qPrintable(what), 20000);
            // At its size on the monitor that goes (the manager keeps it in the server's pixels).
            QList<int> fitting;
            for (const int k : remaining) {
                if (fitsAt(k, QPoint(60, 50), m_desktop->frameOf(settingsId).size()))
                    fitting << k;
            }
            if (fitting.isEmpty())
                fitting << remaining.front();
            const int kept =
                fitting.size() == 1 ? fitting.front() : fitting[int(m_random.bounded(int(fitting.size())))];
            QVERIFY(barrier.pass());
            // From here until the monitor is gone and the manager has put the window on another,
            // the application hears nothing: the event loop does not run.
            // Off the corner, as far as the frame's size there leaves room: it keeps its size in the
            // application's coordinates on the monitor that goes, larger in the server's pixels where
            // the other monitor's scale is the larger one.
            const QRect keptFree = g_setup.freeArea(kept);
            const QSize there = m_desktop->frameOf(settingsId).size();
            const QPoint target = keptFree.topLeft()
                                  + QPoint(std::clamp(keptFree.width() - there.width(), 0, 60),
                                           std::clamp(keptFree.height() - there.height(), 0, 50));
            QVERIFY(XServer::setMonitor(g_setup, gone, false));
            // The manager takes the move after its own answer to the change.
            m_desktop->moveFrame(settingsId, target);
            QDeadlineTimer placing(20000);
            while (m_desktop->frameOf(settingsId).topLeft() != target && !placing.hasExpired()) {
            }
            const QRect placed = m_desktop->frameOf(settingsId);
            QVERIFY2(placed.topLeft() == target && g_setup.freeArea(kept).contains(placed),
                     qPrintable(what + u": the manager put it at "_s + describe(placed)));
            OwnMoves ownMoves;
            settings->installEventFilter(&ownMoves);
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), monitors - 1, 20000);
            // Once every event of the change is in, and what the application queued on the way
            // has run.
            QVERIFY(barrier.pass());
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents();
            QVERIFY(barrier.pass());
            settings->removeEventFilter(&ownMoves);
            const QStringList away =
                ownMoves.awayFrom(target, g_setup.monitors[kept].topLeft(), settings->devicePixelRatioF());
            QVERIFY2(away.isEmpty(), qPrintable(what + u": moved by the application to "_s + away.join(u", "_s)));
            // Where the manager put it. As Qt takes the move in, it tells the manager the window's
            // size limits in this monitor's pixels, its size steps among them (one pixel of the
            // application's coordinates, in whole device pixels), and the steps the manager holds
            // until then are the monitor's it left: the manager may bring the size to a step of
            // either then, never the place.
            const QRect now = m_desktop->frameOf(settingsId);
            const int step = int(std::ceil(std::max(g_setup.monitorScales.value(kept, g_setup.scale),
                                                    g_setup.monitorScales.value(gone, g_setup.scale))
                                           - 1e-9));
            // Larger than the window's own largest size in this monitor's pixels (a size it had at a
            // larger scale), it comes down to that size as the manager takes the new limits in: a
            // window is never kept beyond its own limits.
            const qreal keptScale = g_setup.monitorScales.value(kept, g_setup.scale);
            const QSize largest = settings->maximumSize() * keptScale + m_desktop->frameMargins(settingsId);
            const QSize allowed = placed.size().boundedTo(largest);
            const auto near = [&](int a, int b, int c) {
                return std::abs(a - b) < step || (b != c && std::abs(a - c) < step);
            };
            QVERIFY2(now.topLeft() == placed.topLeft() && near(now.width(), placed.width(), allowed.width())
                         && near(now.height(), placed.height(), allowed.height()),
                     qPrintable(what + u": "_s + describe(now) + u", put at "_s + describe(placed)));
            checkKnowsWhereItIs(settings, what);
            QVERIFY(XServer::setMonitor(g_setup, gone, true));
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), monitors, 20000);
        }
        app.terminate();
    }

    // With two or three monitors: the first goes and the others move as one so that they start
    // at the screen's origin, in one change or in the three steps a desktop takes as a laptop's
    // lid closes. Every window's whole frame lies on a monitor left, a maximized one stays
    // maximized; and on a monitor once all are back.
    void aLidClosedLeavesEveryWindowOnTheMonitorLeft()
    {
        if (g_setup.monitors.size() < 2)
            QSKIP("one monitor in this set-up");
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QPointer<MainWindow> window = app.entry->mainWindow();
        traceGeometry(window);
        QVERIFY(QTest::qWaitForWindowExposed(window, 20000));
        waitForFittedFrame(window, u"main window"_s);
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(app.entry->settingsWindow() && app.entry->settingsWindow()->isVisible(), 20000);
        QPointer<QWidget> settings = app.entry->settingsWindow();
        traceGeometry(settings);
        waitForFittedFrame(settings, u"Settings"_s);
        const QList<QPointer<QWidget>> windows{window.data(), settings};
        const auto restore = qScopeGuard([] {
            if (!monitorsAsSetUp())
                XServer::placeAll(g_setup.monitors, g_setup.primary);
        });
        // The monitors left, where they move, and the primary one among them.
        QList<int> kept;
        QRect keptBounds;
        for (int i = 1; i < g_setup.monitors.size(); ++i) {
            kept << i;
            keptBounds |= g_setup.monitors[i];
        }
        QList<QRect> left;
        for (const int i : kept)
            left << g_setup.monitors[i].translated(-keptBounds.topLeft());
        const int primary = g_setup.primary == 0 ? 1 : g_setup.primary;
        QStringList leftText;
        for (const QRect &m : left)
            leftText << describe(m);
        X11EventBarrier barrier;
        for (const bool oneChange : {true, false}) {
            for (const bool maximized : {false, true}) {
                const QString what =
                    (oneChange ? u"one change, "_s : u"three steps, "_s) + (maximized ? u"maximized"_s : u"normal"_s);
                // Both windows on the first monitor, moved there by the window manager (Qt may
                // still hold a monitor's place from before the last change).
                for (const QPointer<QWidget> &w : windows) {
                    QVERIFY(w);
                    w->showNormal();
                    const quint32 id = quint32(w->winId());
                    QTRY_VERIFY_WITH_TIMEOUT(!m_desktop->isMaximized(id), 20000);
                    // Once the application has taken the end of the maximized state in (Qt asks
                    // for the window's normal size back then).
                    QVERIFY(barrier.pass());
                    QCoreApplication::sendPostedEvents();
                    QVERIFY(barrier.pass());
                    // Made smaller in the same request where its frame would not lie mostly on the
                    // first monitor there: openbox can end the maximized state keeping the
                    // maximized size, as large as another monitor, and such a frame at the first
                    // one's corner lies mostly on that one, where the application rightly brings
                    // it wholly. Into the free area's corner then: the manager keeps it no smaller
                    // than its minimum in the pixels of the monitor it is on, which there can be
                    // that monitor's whole room, and only from the corner does most of such a
                    // frame lie on the first monitor, as a user drags it. With three, made smaller first where its frame would not fit
                    // there at that monitor's scale, and put into the corner.
                    const QPoint at = g_setup.freeArea(0).topLeft() + QPoint(40, 40);
                    const QRect before = m_desktop->frameOf(id);
                    // Left where it is if even its least size lies mostly on the monitor it is on.
                    const QSize minimum =
                        w == window ? QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight) : w->minimumSize();
                    if (!g_setup.bringsOnto(g_setup.monitorHolding(before), 0, minimum, m_desktop->frameMargins(id))) {
                        qInfo("%s: %s never goes onto the first monitor", qPrintable(what),
                              qPrintable(w->objectName()));
                        continue;
                    }
                    const qreal f = g_setup.monitorScales.value(0, g_setup.scale) / w->devicePixelRatioF();
                    const QSize frameSize = before.size() * f;
                    if (g_setup.monitors.size() > 2 && !g_setup.freeArea(0).contains(QRect(at, frameSize)))
                        m_desktop->moveFrame(id, g_setup.freeArea(0).topLeft(),
                                             (before.size() - m_desktop->frameMargins(id))
                                                 .boundedTo(g_setup.freeArea(0).size() - m_desktop->frameMargins(id)
                                                            - QSize(80, 80)));
                    else if (g_setup.monitorHolding(QRect(at, before.size())) != 0)
                        m_desktop->moveFrame(id, g_setup.freeArea(0).topLeft(),
                                             before.size().boundedTo(g_setup.freeArea(0).size() - QSize(80, 80))
                                                 - m_desktop->frameMargins(id));
                    else
                        m_desktop->moveFrame(id, at);
                    QTRY_VERIFY2_WITH_TIMEOUT(g_setup.monitorHolding(m_desktop->frameOf(id)) == 0,
                                              qPrintable(what + u": "_s + describe(m_desktop->frameOf(id))), 20000);
                }
                if (maximized) {
                    window->showMaximized();
                    const quint32 id = quint32(window->winId());
                    QTRY_VERIFY_WITH_TIMEOUT(m_desktop->isMaximized(id), 20000);
                    // A dialog opened on it as the first window framed since: the manager draws a
                    // maximized window without side and bottom borders, no guide to the frame a
                    // dialog gets (at a desktop scale of 2, taken for one, it opened 4 px off its
                    // window's centre). Once the application has the maximized window's frame.
                    QVERIFY(m_desktop->waitForManager());
                    QVERIFY(barrier.pass());
                    QCoreApplication::sendPostedEvents();
                    QPointer<QWidget> dialog = openWorkspaceRename(window);
                    const QString which = what + u": a dialog on the window just maximized"_s;
                    QVERIFY2(dialog, qPrintable(which));
                    checkCentredOn(dialog, window, which);
                    if (QTest::currentTestFailed())
                        return;
                    dialog->close();
                    QTRY_VERIFY2(!dialog || !dialog->isVisible(), qPrintable(which));
                }
                // The others at their new places, the primary one marked where it is all one change.
                const auto others = [&](bool markPrimary) {
                    QStringList arguments;
                    for (qsizetype k = 0; k < kept.size(); ++k) {
                        arguments << u"--output"_s << u"DUMMY%1"_s.arg(kept[k]) << u"--mode"_s
                                  << XServer::modeName(left[k].size()) << u"--pos"_s
                                  << u"%1x%2"_s.arg(left[k].x()).arg(left[k].y());
                        if (markPrimary && kept[k] == primary)
                            arguments << u"--primary"_s;
                    }
                    return arguments;
                };
                if (oneChange) {
                    QVERIFY(run(u"xrandr"_s, QStringList{u"--output"_s, u"DUMMY0"_s, u"--off"_s} + others(true)));
                } else {
                    QVERIFY(XServer::setMonitor(g_setup, 0, false));
                    QVERIFY(run(u"xrandr"_s, others(false)));
                    QVERIFY(run(u"xrandr"_s, QStringList{u"--output"_s, u"DUMMY%1"_s.arg(primary), u"--primary"_s}));
                }
                const auto screensNow = [] {
                    QStringList all;
                    for (const QScreen *s : QGuiApplication::screens())
                        all << s->name() + u" "_s + describe(s->geometry());
                    return all.join(u", "_s);
                };
                // Qt may keep the monitor left at its old place for good: only the count is
                // awaited.
                QTRY_VERIFY2_WITH_TIMEOUT(QGuiApplication::screens().size() == kept.size(),
                                          qPrintable(what + u": screens "_s + screensNow() + u"\n"_s + xrandrNow()),
                                          20000);
                for (const QPointer<QWidget> &w : windows) {
                    QVERIFY(w);
                    const quint32 id = quint32(w->winId());
                    const auto onOneLeft = [&] {
                        return std::any_of(left.cbegin(), left.cend(),
                                           [&](const QRect &m) { return m.contains(m_desktop->frameOf(id)); });
                    };
                    QTRY_VERIFY2_WITH_TIMEOUT(onOneLeft(),
                                              qPrintable(what + u": "_s + w->objectName() + u" "_s
                                                         + describe(m_desktop->frameOf(id)) + u" off "_s
                                                         + leftText.join(u", "_s)),
                                              20000);
                    checkKnowsWhereItIs(w, what + u": "_s + w->objectName());
                }
                if (maximized) {
                    QVERIFY2(m_desktop->isMaximized(quint32(window->winId())), qPrintable(what));
                    QVERIFY(window->isMaximized());
                }
                // Once the application has dealt with the change, a dialog opened on Settings, and
                // one on the main window where that is maximized, are each centred on their window
                // where the server has it. Where the monitor under a window is replaced by one of another
                // scale at the same place (the external monitor moved to the origin), the server
                // reports no move, and Qt's account of the window in the application's coordinates
                // can stay the old monitor's. (Where Qt still keeps a monitor left at its old
                // place, the application's coordinates are not the server's: not checked then.)
                QVERIFY(barrier.pass());
                QCoreApplication::sendPostedEvents();
                QVERIFY(barrier.pass());
                const bool qtHasMonitorsLeft = [&] {
                    for (qsizetype k = 0; k < kept.size(); ++k) {
                        const QScreen *screen = screenOf(kept[k]);
                        if (!screen || screen->geometry().topLeft() != left[k].topLeft())
                            return false;
                    }
                    return true;
                }();
                if (qtHasMonitorsLeft) {
                    QList<std::pair<QWidget *, std::function<QWidget *()>>> dialogs{
                        {settings, [&] { return openCredentialDialog(settings); }}};
                    if (maximized)
                        dialogs.append({window, [&] { return openWorkspaceRename(window); }});
                    for (const auto &[on, open] : dialogs) {
                        QPointer<QWidget> dialog = open();
                        const QString which = what + u": a dialog on "_s + on->objectName();
                        QVERIFY2(dialog, qPrintable(which));
                        traceGeometry(dialog);
                        checkCentredOn(dialog, on, which, left);
                        if (QTest::currentTestFailed())
                            return;
                        dialog->close();
                        QTRY_VERIFY2(!dialog || !dialog->isVisible(), qPrintable(which));
                    }
                } else {
                    qInfo("%s: Qt keeps the screens %s", qPrintable(what), qPrintable(screensNow()));
                }
                // The lid opens again: both monitors at their places, in one change.
                QStringList both;
                for (int i = 0; i < g_setup.monitors.size(); ++i) {
                    const QRect m = g_setup.monitors[i];
                    both << u"--output"_s << u"DUMMY%1"_s.arg(i) << u"--mode"_s << XServer::modeName(m.size())
                         << u"--pos"_s << u"%1x%2"_s.arg(m.x()).arg(m.y());
                    if (i == g_setup.primary)
                        both << u"--primary"_s;
                }
                QVERIFY(run(u"xrandr"_s, both));
                QTRY_VERIFY2_WITH_TIMEOUT(QGuiApplication::screens().size() == g_setup.monitors.size()
                                              && monitorsAsSetUp(),
                                          qPrintable(what + u": "_s + xrandrNow()), 20000);
                for (const QPointer<QWidget> &w : windows) {
                    QVERIFY(w);
                    const quint32 id = quint32(w->winId());
                    const auto onAMonitor = [&] {
                        const QRect frame = m_desktop->frameOf(id);
                        return std::any_of(g_setup.monitors.cbegin(), g_setup.monitors.cend(),
                                           [&](const QRect &m) { return m.contains(frame); });
                    };
                    QTRY_VERIFY2_WITH_TIMEOUT(onAMonitor(),
                                              qPrintable(what + u", back: "_s + w->objectName() + u" "_s
                                                         + describe(m_desktop->frameOf(id))),
                                              20000);
                    checkKnowsWhereItIs(w, what + u", back: "_s + w->objectName());
                }
            }
        }
        app.terminate();
    }

    // With monitors of two scales (of three, one pair of them): the main window dropped wholly
    // inside the free area of the other monitor, by its title bar or by the window manager, from the larger scale to the
    // smaller and back, stays where it was dropped, its whole frame in that free area. Then
    // windows as large as the monitor they leave, moved near the other monitor's corner.
    void aWindowDroppedOnAnotherScaleStaysThere()
    {
        const std::optional<std::pair<int, int>> pair = dropPair();
        if (!pair)
            QSKIP("no monitors of two scales in this set-up");
        const auto otherThan = [&](int monitor) { return monitor == pair->first ? pair->second : pair->first; };
        LaunchedApp app;
        app.launchConnectedWithOneSession();
        if (QTest::currentTestFailed())
            return;
        QPointer<MainWindow> window = app.entry->mainWindow();
        traceGeometry(window);
        QVERIFY(QTest::qWaitForWindowExposed(window, 20000));
        waitForFittedFrame(window, u"main window"_s);
        const quint32 id = quint32(window->winId());
        OwnMoves ownMoves;
        X11EventBarrier barrier;
        const int larger =
            g_setup.monitorScales[pair->first] > g_setup.monitorScales[pair->second] ? pair->first : pair->second;
        int drops = 0;
        QList<int> unreachable; // monitors the window could not be brought onto for a drop from there
        for (int drop = 0; drop < 4; ++drop) {
            const bool byTitleBar = drop % 2 == 0;
            // Onto the smaller scale first, then onto the larger one (where the window is smaller
            // in the application's coordinates than it was).
            const int from = drop < 2 ? larger : otherThan(larger);
            const int to = otherThan(from);
            const auto onScreen = [&] {
                return describe(m_desktop->frameOf(id)) + u" on "_s
                       + (window->screen() ? window->screen()->name() : u"no screen"_s);
            };
            // Onto the monitor it leaves first, into its free area's corner.
            const QPoint corner = g_setup.freeArea(from).topLeft();
            bool broughtOnto = true;
            for (int step = 0; step < 2 && g_setup.monitorHolding(m_desktop->frameOf(id)) != from; ++step) {
                const QRect now = m_desktop->frameOf(id);
                // Even at its least size mostly on the monitor it is on: no drop from there.
                broughtOnto = g_setup.bringsOnto(g_setup.monitorHolding(now), from,
                                                 QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight),
                                                 m_desktop->frameMargins(id));
                if (!broughtOnto)
                    break;
                if (g_setup.monitorHolding(QRect(corner, now.size())) == from) {
                    m_desktop->moveFrame(id, corner);
                    break;
                }
                // Larger than that monitor, the frame there would lie mostly on a neighbour of it
                // (of three monitors, one beside or under it), where the application rightly
                // brings it wholly: it is made as small as it goes in the same request. That is
                // its least size in the pixels of the monitor it is on; still too large, it is
                // made smaller once more from where the application brought it.
                const QSize margins = m_desktop->frameMargins(id);
                m_desktop->moveFrame(id, corner,
                                     (now.size() - margins)
                                         .boundedTo(g_setup.freeArea(from).size() - margins - QSize(80, 80)));
                QVERIFY(m_desktop->waitForManager());
                QTRY_VERIFY2_WITH_TIMEOUT(
                    [&] {
                        const QRect frame = m_desktop->frameOf(id);
                        const int on = g_setup.monitorHolding(frame);
                        return on >= 0 && g_setup.freeArea(on).contains(frame) && window->screen() == screenOf(on);
                    }(),
                    qPrintable(u"made smaller for monitor %1: "_s.arg(from) + onScreen()), 20000);
                // Once the application has dealt with what it queued on the way (the size limits
                // in that monitor's pixels, and behind them a request for the place the server
                // has) and the manager has taken it up: the next move comes after them, as a
                // user's would.
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
                QVERIFY(m_desktop->waitForManager());
            }
            if (!broughtOnto) {
                qInfo("drop %d: the window never goes onto monitor %d", drop + 1, from);
                unreachable << from;
                continue;
            }
            // And on that monitor for Qt too: the size limits it gives the manager are in that
            // monitor's pixels from then on.
            QTRY_VERIFY2_WITH_TIMEOUT(g_setup.freeArea(from).contains(m_desktop->frameOf(id))
                                          && window->screen() == screenOf(from),
                                      qPrintable(u"onto monitor %1: "_s.arg(from) + onScreen()), 20000);
            // And once the application has dealt with the report that brought it there: a minimum
            // raised to that monitor's room grows the window with a request for the place it had,
            // and a drop within the same instant would reach the manager first and be undone.
            QVERIFY(barrier.pass());
            QCoreApplication::sendPostedEvents();
            QVERIFY(barrier.pass());
            const QRect free = g_setup.freeArea(to);
            {
                // A window larger than the other monitor (its size kept from an earlier run or
                // drop) is made smaller first, as a user would before dropping it there.
                const QRect before = m_desktop->frameOf(id);
                const int dw = std::max(0, before.width() + 80 - free.width());
                const int dh = std::max(0, before.height() + 80 - free.height());
                if (dw > 0 || dh > 0) {
                    // In the corner still.
                    m_desktop->moveFrame(id, g_setup.freeArea(from).topLeft(),
                                         before.size() - m_desktop->frameMargins(id) - QSize(dw, dh));
                    // (Unless it is at its least size already.)
                    (void)QTest::qWaitFor([&] { return m_desktop->frameOf(id).size() != before.size(); }, 5000);
                    // Back into the corner: the manager may have taken the frame's corner for the
                    // contents' as the window's size limits came anew (what is checked is where the
                    // window goes from there).
                    m_desktop->moveFrame(id, g_setup.freeArea(from).topLeft());
                    QTRY_VERIFY2_WITH_TIMEOUT(g_setup.freeArea(from).contains(m_desktop->frameOf(id)),
                                              qPrintable(describe(m_desktop->frameOf(id))), 20000);
                }
            }
            const QRect frame = m_desktop->frameOf(id);
            const QString what = u"drop %1 %2 from monitor %3 %4"_s.arg(drop + 1)
                                     .arg(byTitleBar ? u"by the title bar"_s : u"by the window manager"_s)
                                     .arg(from)
                                     .arg(describe(frame));
            // Where the frame lies wholly inside the other monitor's free area, off its corner
            // (the server keeps its size in its own pixels).
            const QSize there = frame.size();
            // At its least size the window may still be too large for the other monitor in the
            // server's pixels (a small unscaled monitor beside a large scaled one): no drop can
            // land inside it, in this direction.
            if (there.width() + 60 > free.width() || there.height() + 60 > free.height()) {
                qInfo("%s: too large for the other monitor at its least size", qPrintable(what));
                continue;
            }
            ++drops;
            // Off the corner, and wholly inside: where the frame lies partly beyond the free area,
            // the application fits it.
            QPoint target = free.topLeft()
                            + QPoint(std::min(47 + 13 * drop, (free.width() - there.width()) / 2),
                                     std::min(31 + 7 * drop, (free.height() - there.height()) / 2));
            window->installEventFilter(&ownMoves);
            ownMoves.moves.clear();
            ownMoves.sizes.clear();
            // Every place the server shows the frame at, to see it never leaves where it landed,
            // not even for a moment: the manager took the frame's corner for the contents' as the
            // window's size limits came anew in the new monitor's pixels (put right after), where
            // a busy application read a resize of the window after the manager's move.
            m_desktop->watchFrames(id);
            if (byTitleBar) {
                dragByTitleBar(id, frame, target, what);
                if (QTest::currentTestFailed())
                    return;
                // Where the manager dropped it (it resists the monitors' edges on the way).
                QTRY_VERIFY2_WITH_TIMEOUT(g_setup.monitorHolding(m_desktop->frameOf(id)) == to,
                                          qPrintable(what + u": at "_s + describe(m_desktop->frameOf(id))), 20000);
                target = m_desktop->frameOf(id).topLeft();
            } else {
                m_desktop->moveFrame(id, target);
            }
            QTRY_VERIFY2_WITH_TIMEOUT(m_desktop->frameOf(id).topLeft() == target,
                                      qPrintable(what + u": at "_s + describe(m_desktop->frameOf(id))), 20000);
            // Once the application has the window on that monitor and its place as the server
            // has it, and has dealt with what it queued on the way.
            QScreen *screen = nullptr;
            for (QScreen *s : QGuiApplication::screens()) {
                if (s->name() == u"DUMMY%1"_s.arg(to))
                    screen = s;
            }
            QVERIFY(screen);
            QTRY_VERIFY2_WITH_TIMEOUT(window->screen() == screen, qPrintable(what), 20000);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            window->removeEventFilter(&ownMoves);
            const QStringList away =
                ownMoves.awayFrom(target, g_setup.monitors[to].topLeft(), g_setup.monitorScales[to]);
            QVERIFY2(away.isEmpty(), qPrintable(what + u": moved by the application to "_s + away.join(u", "_s)));
            const QStringList resized =
                ownMoves.beyond(free, target, m_desktop->frameMargins(id), g_setup.monitorScales[to]);
            QVERIFY2(resized.isEmpty(),
                     qPrintable(what + u": resized by the application to "_s + resized.join(u", "_s)));
            const QRect dropped = m_desktop->frameOf(id);
            QVERIFY2(dropped.topLeft() == target && free.contains(dropped),
                     qPrintable(what + u": "_s + describe(dropped) + u" dropped at "_s
                                + describe(QRect(target, there))));
            // Once the manager has taken up what the application told it on the way.
            QVERIFY(m_desktop->waitForManager());
            const QList<QRect> shown = m_desktop->shownFramePlaces(id);
            m_desktop->unwatchFrames();
            const auto landed = std::find_if(shown.cbegin(), shown.cend(),
                                             [&](const QRect &place) { return place.topLeft() == target; });
            const auto left =
                std::find_if(landed, shown.cend(), [&](const QRect &place) { return place.topLeft() != target; });
            const QString off = left == shown.cend() ? QString()
                                                     : what + u": shown at "_s + describe(*left)
                                                           + u" after it landed at "_s + describe(QRect(target, there));
            QVERIFY2(off.isEmpty(), qPrintable(off));
            checkKnowsWhereItIs(window, what);
        }
        // Then windows as large as the monitor they leave.
        moveLargeWindowsOntoTheOtherScale(window, id, *pair);
        if (QTest::currentTestFailed())
            return;
        if (drops == 0) {
            // Set-ups are drawn with room for a drop one way at least; one given by hand may have none.
            QVERIFY2((unreachable.contains(pair->first) || !g_setup.dropFits(pair->first, pair->second))
                         && (unreachable.contains(pair->second) || !g_setup.dropFits(pair->second, pair->first)),
                     "no drop though the monitors leave room for one");
            QSKIP("the window is too large for the other monitor at its least size");
        }
        app.terminate();
    }

    // What each monitor leaves free, as the application reads it from the panels' struts on the
    // X server: the monitor less exactly its own panels, also with panels on both sides of the
    // edge two monitors share (whose struts, counted from the X screen's edge, reach over the
    // monitor beyond). Only the free areas are checked with those: openbox takes such a strut
    // for the whole monitor beyond and places windows there out of both monitors' areas.
    // Last: the window manager's work area changes with the panels.
    void eachMonitorLeavesOutExactlyItsOwnPanels()
    {
        const auto check = [](const ScreenSetup &setup, const QString &what) {
            for (int i = 0; i < setup.monitors.size(); ++i) {
                const auto free = [&] { return workarea::freeArea(setup.monitors[i]).value_or(QRect()); };
                QTRY_VERIFY2_WITH_TIMEOUT(free() == setup.freeArea(i),
                                          qPrintable(what + u": monitor %1 free "_s.arg(i) + describe(free())
                                                     + u", want "_s + describe(setup.freeArea(i))),
                                          20000);
            }
        };
        check(g_setup, u"the set-up's panels"_s);
        if (g_setup.monitors.size() < 2)
            return;
        {
            // The X screen made larger than the monitors, as a desktop does for a while as it
            // rearranges them, and back: a right or bottom strut counts from the screen's far edge
            // as it is now (the panels tell theirs again), not as it was when the application
            // connected.
            const QRect root = g_setup.root();
            const auto screenSize = [](QSize size) {
                return run(u"xrandr"_s, {u"--fb"_s, u"%1x%2"_s.arg(size.width()).arg(size.height())});
            };
            const auto back = qScopeGuard([&] { screenSize(root.size()); });
            QVERIFY(screenSize(root.size() + QSize(96, 64)));
            check(g_setup, u"the X screen grown by 96x64"_s);
            QVERIFY(screenSize(root.size()));
            check(g_setup, u"the X screen back at its size"_s);
        }
        // The edge the two monitors share, from each one's side.
        const QRect a = g_setup.monitors[0], b = g_setup.monitors[1];
        const auto facing = [](const QRect &m, const QRect &other) -> char {
            if (other.left() == m.right() + 1)
                return 'r';
            if (other.right() == m.left() - 1)
                return 'l';
            if (other.top() == m.bottom() + 1)
                return 'b';
            return 't';
        };
        ScreenSetup inner = g_setup;
        for (int i = 0; i < 2; ++i) {
            const char edge = facing(i == 0 ? a : b, i == 0 ? b : a);
            const bool upright = edge == 'l' || edge == 'r';
            inner.panels << ScreenSetup::Panel{i, edge, (upright ? 32 : 24) + 8 * int(m_random.bounded(4))};
        }
        std::vector<std::unique_ptr<QProcess>> panels;
        for (qsizetype p = g_setup.panels.size(); p < inner.panels.size(); ++p) {
            const ScreenSetup::Panel &panel = inner.panels[p];
            const QRect m = inner.monitors[panel.monitor];
            const QString edge = panel.edge == 'l'   ? u"left"_s
                                 : panel.edge == 'r' ? u"right"_s
                                 : panel.edge == 'b' ? u"bottom"_s
                                                     : u"top"_s;
            auto process = std::make_unique<QProcess>();
            process->start(qEnvironmentVariable("NBD_STRUT_PANEL"),
                           {edge, QString::number(panel.thickness),
                            u"%1x%2+%3+%4"_s.arg(m.width()).arg(m.height()).arg(m.x()).arg(m.y())});
            QVERIFY(process->waitForReadyRead(10000) && process->readLine().trimmed() == "ready");
            panels.push_back(std::move(process));
        }
        // The manager answers in order: it has taken the panels in hand (and listed them).
        QVERIFY(m_desktop->waitForManager());
        check(inner, u"with panels between the monitors ("_s + inner.encode() + u')');
        for (const auto &process : panels) {
            process->closeWriteChannel();
            QVERIFY(process->waitForFinished(10000));
        }
    }
};

namespace {

// Runs this test once per set-up the seed chooses, each on its own X server and session bus.
int runMatrix(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A fixed seed by default, so that a run in CI is the same every time; NBD_SEED (and
    // NBD_SETUPS for more set-ups) explore further.
    const quint32 seed = qEnvironmentVariableIsSet("NBD_SEED") ? quint32(qEnvironmentVariableIntValue("NBD_SEED")) : 1;
    const int count = qEnvironmentVariableIsSet("NBD_SETUPS") ? qEnvironmentVariableIntValue("NBD_SETUPS") : 4;
    const bool two = canMakeTwoMonitors();
    std::printf("screen matrix seed %u (NBD_SEED=%u reruns it)%s\n", seed, seed,
                two ? "" : "; one monitor only: no Xorg with the dummy driver");
    std::fflush(stdout);
    QRandomGenerator random(seed);
    // The set-ups that once went wrong run every time first: a laptop whose lid closes with an
    // external monitor kept (the first monitor goes, the second becomes the origin), a scaled
    // laptop panel with an unscaled monitor to its right, and a scaled laptop panel (the primary
    // monitor) below an unscaled one, where the window manager's frame made at the origin lies
    // on the other scale's monitor. The lid closes at desktop scales other than 1 too (where Qt
    // keeps the monitor left at its old place for a while), a scaled pair whose second
    // monitor comes back before Qt has read it, two monitors of one size at 1 and 1.5, where
    // a window as large as one is moved onto the other, and a monitor at 2 below an unscaled one,
    // too small for the main window's minimum, where a window dropped against the far edge of its
    // free area stands a pixel past it in the application's coordinates. Then three monitors of
    // three scales where the panels of the lower one leave the window manager's single work area
    // nothing of the upper right one (Qt's available geometry of that screen is empty there).
    // Last, at a desktop scale of 1.5, a monitor too small for the main window beside the one it
    // opens on: moved there by the application as a late piece of a change of the monitors comes
    // in, the window is fitted to the small monitor before the manager has answered the move, and
    // Qt, taking in a report of the old place, converts that request again at the scale of the
    // monitor the window left.
    QList<ScreenSetup> setups;
    if (two && !qEnvironmentVariableIsSet("NBD_SEED")) {
        for (const QString &fixed :
             {u"1920x1080+0+0,1366x768+1920+0;0t24;1"_s, u"1366x768+0+0@1.5,1920x1080+1366+0@1;0b32,1t24;1"_s,
              u"1920x1080+0+0@1,1366x768+0+1080@1.5p;0t24,1b32;1"_s, u"1920x1080+0+0,1366x768+1920+0;0t24;1.5"_s,
              u"1600x900+0+0,2560x1440+1600+0;1t32,1b40;1.75"_s, u"1600x900+0+0,1024x600+1600+0;1b40;1.25"_s,
              u"1920x1080+0+0@1,1920x1080+1920+0@1.5p;0t24;1"_s, u"1920x1080+0+0@1,1920x1080+0+1080@2p;0l32;1"_s,
              u"1366x768+554+0@1.25,1366x768+1920+0@1.5p,1920x1080+0+768@1;0t28,1t28,1r48,2b36,2r32;1"_s,
              u"1600x900+0+0,1280x800+1600+0;0t32,0b28,0l40,1b32;1.5"_s})
            setups << *ScreenSetup::decode(fixed);
    }
    for (int i = 0; i < count; ++i) {
        // Every other set-up has two monitors where they can be made, of two scales every
        // fourth; a seed other than the default one draws three instead half of those times.
        const int monitors = !two || i % 2 == 0 ? 1 : seed != 1 && random.bounded(2) == 1 ? 3 : 2;
        setups << ScreenSetup::generate(random, monitors, i % 4 == 3);
    }
    QList<quint32> childSeeds = [&] {
        QList<quint32> seeds;
        for (qsizetype i = 0; i < setups.size(); ++i)
            seeds << random.generate();
        return seeds;
    }();
    // Then set-ups that went wrong only with the choices of one seed of their own (which window
    // is dragged where, in which order): a laptop panel at 1 beside a monitor at 2, the main
    // window moved by the manager from the large monitor into the laptop's corner, which the
    // application read around the large monitor's origin and moved to the laptop's far edge. And a
    // lid closed and opened again on monitors at 1.75 and 1.25, where the main window came back
    // onto the monitor at 1.75 with the minimum it had at 1.25, which the window manager took in
    // that monitor's pixels and grew the window past the monitor's bottom. And a lid closed on two
    // monitors at desktop scale 2, where a dialog opened on the maximized main window was centred
    // with the maximized window's frame (no side or bottom borders) taken for its own. And a lid
    // closed and opened again on three monitors stacked at desktop scale 1.25, where Qt kept the
    // main window, which the server had not moved, on the screen of a monitor that had moved away
    // from under it, and converted its place at that screen's origin.
    if (two && !qEnvironmentVariableIsSet("NBD_SEED")) {
        for (const auto &[fixed, childSeed] :
             {std::pair(u"1280x800+0+0@1,2560x1440+1280+0@2;0t28,0b32,1t32,1b28;1"_s, 2757741056u),
              std::pair(u"1920x1080+0+0@1.75,1920x1080+1920+0@1.25p;0t24;1"_s, 2098793188u),
              std::pair(u"1920x1080+0+0,1920x1080+1920+0p;0b36;2"_s, 2738379241u),
              std::pair(u"1920x1080+0+0,1280x800+0+1080,1920x1080+0+1880;0t32,0l40;1.25"_s, 1722423486u)}) {
            setups << *ScreenSetup::decode(fixed);
            childSeeds << childSeed;
        }
    }
    int failed = 0;
    for (qsizetype i = 0; i < setups.size(); ++i) {
        const ScreenSetup &setup = setups[i];
        const quint32 childSeed = childSeeds[i];
        std::printf("set-up %d: %s\n", int(i + 1), qPrintable(setup.encode()));
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"NBD_SCREEN_SETUP"_s, setup.encode());
        environment.insert(u"NBD_SEED"_s, QString::number(childSeed));
        environment.remove(u"DISPLAY"_s);
        child.setProcessEnvironment(environment);
        child.start(u"dbus-run-session"_s, {u"--config-file=%1"_s.arg(qEnvironmentVariable("NBD_SESSION_BUS_CONFIG")),
                                            u"--"_s, QCoreApplication::applicationFilePath()});
        if (!child.waitForFinished(240000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::printf("FAILED: set-up %s (NBD_SCREEN_SETUP=\"%s\" NBD_SEED=%u)\n", qPrintable(setup.encode()),
                        qPrintable(setup.encode()), childSeed);
            child.kill();
            child.waitForFinished(5000);
            ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", int(setups.size()) - failed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("NBD_SCREEN_SETUP"))
        return runMatrix(argc, argv);
    const std::optional<ScreenSetup> setup = ScreenSetup::decode(qEnvironmentVariable("NBD_SCREEN_SETUP"));
    if (!setup) {
        std::fprintf(stderr, "unreadable NBD_SCREEN_SETUP\n");
        return 2;
    }
    g_setup = *setup;
    // Monitors of scales of their own: as a desktop that scales each screen tells Qt.
    if (!g_setup.monitorScales.isEmpty())
        qputenv("QT_SCREEN_SCALE_FACTORS", g_setup.screenScaleFactors().toLatin1());
    XServer server;
    if (!server.start(g_setup)) {
        std::fprintf(stderr, "no X server for %s\n", qPrintable(g_setup.encode()));
        return 2;
    }
    nbd::test::prepareTestEnvironment();
    nbd::prepareApplication();
    int status = 0;
    {
        QApplication app(argc, argv);
        nbd::finishApplicationSetup(app);
        QTEST_DISABLE_KEYPAD_NAVIGATION
        tst_ScreenMatrix test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_screenmatrix.moc"
