#pragma once

// A desktop as users have one, on the test's virtual X server: a real window manager (openbox,
// or the one $NBD_WINDOW_MANAGER names, xfwm4, metacity, mutter or kwin_x11; two desktops) and
// panels that reserve their strips ($NBD_STRUT_PANEL), by default one along the top. Read through
// a connection of its own, as another X client sees our windows: frames, desktops, minimized
// state and the active window by the window manager's account.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMargins>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace nbd::test {

// A panel along one edge of one monitor (an empty monitor: the X screen).
struct DesktopPanel
{
    static constexpr int kDefaultThickness = 24;
    enum Edge { Top, Bottom, Left, Right };
    Edge edge = Top;
    int thickness = kDefaultThickness;
    QRect monitor;
};

class ManagedDesktop
{
public:
    static constexpr int kPanelHeight = DesktopPanel::kDefaultThickness;
    using Panel = DesktopPanel;

    ManagedDesktop()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~ManagedDesktop()
    {
        std::vector<QProcess *> processes;
        for (const auto &panel : m_panels)
            processes.push_back(panel.get());
        processes.push_back(&m_manager);
        resumeManager();
        for (QProcess *process : processes) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        xcb_disconnect(m_connection);
    }
    ManagedDesktop(const ManagedDesktop &) = delete;
    ManagedDesktop &operator=(const ManagedDesktop &) = delete;

    // Starts the window manager and the panels (by default one along the top of the X screen)
    // and waits until the work area leaves the panels out; `settings`: more of openbox's
    // configuration (its <applications> rules; another manager runs with its defaults). The caller checks QTest::currentTestFailed()
    // afterwards.
    void start(const std::vector<Panel> &panels = {Panel{}}, const QByteArray &settings = {})
    {
        QVERIFY2(!xcb_connection_has_error(m_connection), "an X server to manage");
        const QString manager = managerName();
        QVERIFY2(manager == QLatin1String("openbox") || manager == QLatin1String("xfwm4")
                     || manager == QLatin1String("metacity") || manager == QLatin1String("mutter")
                     || manager == QLatin1String("kwin_x11"),
                 qPrintable(QStringLiteral("a window manager the desktop knows how to start: ") + manager));
        QVERIFY2(!QStandardPaths::findExecutable(manager).isEmpty(),
                 qPrintable(manager + QStringLiteral(" is installed")));
        QVERIFY2(m_config.isValid(), "a folder for the window manager's configuration");
        QFile rc(m_config.filePath(QStringLiteral("rc.xml")));
        QVERIFY(rc.open(QIODevice::WriteOnly));
        rc.write("<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                 "<desktops><number>2</number></desktops>\n"
                 "<focus><focusNew>yes</focusNew></focus>\n"
                 + settings + "</openbox_config>\n");
        rc.close();
        // The panels are mapped first: openbox takes the windows already on the screen in hand
        // as it starts. A panel mapped while it starts up (its desktops are already announced
        // then) can stay unmanaged, its map request unanswered, and its strip never reserved.
        for (const Panel &panel : panels) {
            static const char *const edges[]{"top", "bottom", "left", "right"};
            QStringList arguments{QString::fromLatin1(edges[panel.edge]), QString::number(panel.thickness)};
            if (!panel.monitor.isEmpty()) {
                arguments << QStringLiteral("%1x%2+%3+%4")
                                 .arg(panel.monitor.width())
                                 .arg(panel.monitor.height())
                                 .arg(panel.monitor.x())
                                 .arg(panel.monitor.y());
            }
            auto process = std::make_unique<QProcess>();
            process->start(qEnvironmentVariable("NBD_STRUT_PANEL"), arguments);
            QVERIFY2(process->waitForStarted(10000), "the panel helper is built");
            QVERIFY(process->waitForReadyRead(10000) && process->readLine().trimmed() == "ready");
            m_panels.push_back(std::move(process));
        }
        m_manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (manager == QLatin1String("openbox")) {
            m_manager.start(manager, {QStringLiteral("--sm-disable"), QStringLiteral("--config-file"), rc.fileName()});
        } else if (manager == QLatin1String("xfwm4")) {
            // Without its compositor, as on a machine without one: the frames are the windows.
            m_manager.start(manager, {QStringLiteral("--compositor=off"), QStringLiteral("--sm-client-disable")});
        } else if (manager == QLatin1String("kwin_x11")) {
            // Without its compositor; its settings in the test's home.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("KWIN_COMPOSE"), QStringLiteral("N"));
            m_manager.setProcessEnvironment(environment);
            m_manager.start(manager, {QStringLiteral("--replace")});
        } else {
            // Its settings kept in memory: the test's session bus starts no settings service.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
            m_manager.setProcessEnvironment(environment);
            // mutter always composites on X.
            if (manager == QLatin1String("mutter"))
                m_manager.start(manager,
                                {QStringLiteral("--x11"), QStringLiteral("--replace"), QStringLiteral("--sm-disable")});
            else
                m_manager.start(manager, {QStringLiteral("--sm-disable"), QStringLiteral("--compositor=none")});
        }
        QVERIFY(m_manager.waitForStarted(10000));
        if (manager != QLatin1String("openbox")) {
            // Their desktops are counted in their own settings: asked for two as a pager asks,
            // once the manager is up.
            QTRY_VERIFY_WITH_TIMEOUT(!cardinals(m_root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty()
                                         && !cardinals(m_root, "_NET_NUMBER_OF_DESKTOPS", XCB_ATOM_CARDINAL).empty(),
                                     20000);
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = m_root;
            message.type = atom("_NET_NUMBER_OF_DESKTOPS");
            message.data.data32[0] = 2;
            xcb_send_event(m_connection, 0, m_root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&message));
            xcb_flush(m_connection);
        }
        QTRY_VERIFY_WITH_TIMEOUT(cardinals(m_root, "_NET_NUMBER_OF_DESKTOPS", XCB_ATOM_CARDINAL)
                                     == std::vector<quint32>{2},
                                 20000);

        // The work area leaves every panel out once openbox has taken them in hand.
        if (!panels.empty()) {
            const QRect screen = rootGeometry();
            QTRY_VERIFY_WITH_TIMEOUT(currentDesktop() >= 0 && workArea().isValid() && workArea() != screen, 20000);
        }
    }

    // The window manager the desktop runs: $NBD_WINDOW_MANAGER, openbox where unset.
    static QString managerName()
    {
        const QString named = qEnvironmentVariable("NBD_WINDOW_MANAGER");
        return named.isEmpty() ? QStringLiteral("openbox") : named;
    }
    static bool isOpenbox() { return managerName() == QLatin1String("openbox"); }

    // What became of the window manager, for a failure's account: a test that fails because the
    // manager stopped answering is told apart from one the application failed.
    QString managerState() const
    {
        if (m_manager.state() != QProcess::Running)
            return QStringLiteral("%1 exited (%2, code %3)")
                .arg(managerName(), m_manager.exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed")
                                                                                  : QStringLiteral("normally"))
                .arg(m_manager.exitCode());
        const char state = processState(m_manager.processId());
        return QStringLiteral("%1 running, state %2").arg(managerName(), QChar::fromLatin1(state ? state : '?'));
    }

    // It takes up its queue again, in order.
    void resumeManager()
    {
        if (const qint64 pid = m_manager.processId(); pid > 0)
            ::kill(pid_t(pid), SIGCONT);
    }

    // Returns once the window manager has taken up everything asked of it before: it answers in
    // order, and this asks it, behind the rest, for the frame it would give a window of the
    // desktop's own. False where no answer came.
    [[nodiscard]] bool waitForManager()
    {
        askManager();
        return QTest::qWaitFor([&] { return hasFrameExtents(m_probe); }, 20000);
    }
    // The same without running the application's event loop meanwhile, for a step the
    // application must not hear of yet.
    [[nodiscard]] bool waitForManagerAlone()
    {
        askManager();
        for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
            if (hasFrameExtents(m_probe))
                return true;
        }
        return false;
    }

    // From now on until unwatchFrames(), every place and size the X server reports for a frame
    // of the window manager's while it is shown is kept; the frame of `shown`, a window shown
    // already, counts as shown from now.
    void watchFrames(quint32 shown = 0)
    {
        m_shownFrames.clear();
        m_framePlaces.clear();
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        roundTrip();
        if (shown && isShown(shown)) {
            xcb_query_tree_reply_t *tree =
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, shown), nullptr);
            if (tree && tree->parent != m_root)
                m_shownFrames.push_back(tree->parent);
            std::free(tree);
        }
    }
    void unwatchFrames()
    {
        const std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        roundTrip();
        takeEvents();
    }
    // The places and sizes the frame around `window` had while shown, since watchFrames(), as
    // the X server reported them up to now.
    QList<QRect> shownFramePlaces(quint32 window)
    {
        roundTrip();
        takeEvents();
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        const xcb_window_t frame = tree ? tree->parent : XCB_NONE;
        std::free(tree);
        // The frame as drawn, inside the manager's frame window: mutter's takes in borders to
        // grab that it draws nothing on, and its extents leave them out.
        QMargins inside;
        if (xcb_get_geometry_reply_t *outer =
                frame != XCB_NONE && frame != m_root
                    ? xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, frame), nullptr)
                    : nullptr) {
            const QRect drawn = frameOf(window);
            const QRect whole(outer->x, outer->y, outer->width + 2 * outer->border_width,
                              outer->height + 2 * outer->border_width);
            std::free(outer);
            if (whole.contains(drawn))
                inside = QMargins(drawn.left() - whole.left(), drawn.top() - whole.top(), whole.right() - drawn.right(),
                                  whole.bottom() - drawn.bottom());
        }
        QList<QRect> places;
        for (const auto &[id, place] : m_framePlaces) {
            if (id == frame)
                places << place.marginsRemoved(inside);
        }
        return places;
    }

    // The whole X screen.
    QRect rootGeometry()
    {
        xcb_get_geometry_reply_t *reply =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr);
        const QRect rect = reply ? QRect(0, 0, reply->width, reply->height) : QRect();
        free(reply);
        return rect;
    }

    // The free area of the current desktop (_NET_WORKAREA).
    QRect workArea()
    {
        const std::vector<quint32> area = cardinals(m_root, "_NET_WORKAREA", XCB_ATOM_CARDINAL);
        const int desktop = currentDesktop();
        const std::size_t at = std::size_t(std::max(0, desktop)) * 4;
        if (desktop < 0 || area.size() < at + 4)
            return QRect();
        return QRect(int(area[at]), int(area[at + 1]), int(area[at + 2]), int(area[at + 3]));
    }
    int currentDesktop()
    {
        const std::vector<quint32> current = cardinals(m_root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
        return current.empty() ? -1 : int(current.front());
    }
    // The window's desktop; -1 for every desktop or none set.
    int desktopOf(quint32 window)
    {
        const std::vector<quint32> desktop = cardinals(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
        return desktop.empty() || desktop.front() == 0xFFFFFFFFu ? -1 : int(desktop.front());
    }
    // The whole frame: the window's area on the screen grown by the frame the manager put
    // around it (_NET_FRAME_EXTENTS: left, right, top, bottom).
    QRect frameOf(quint32 window)
    {
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        xcb_translate_coordinates_reply_t *origin =
            xcb_translate_coordinates_reply(m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0),
                                            nullptr);
        QRect frame;
        if (geometry && origin)
            frame = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        std::free(geometry);
        std::free(origin);
        const std::vector<quint32> extents = cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
        if (extents.size() == 4)
            frame.adjust(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
        return frame;
    }
    // The frame's margins around the window's contents, in the server's pixels.
    QSize frameMargins(quint32 window)
    {
        const std::vector<quint32> extents = cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
        return extents.size() == 4 ? QSize(int(extents[0] + extents[1]), int(extents[2] + extents[3])) : QSize();
    }
    bool hasFrameExtents(quint32 window)
    {
        return cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL).size() == 4;
    }
    // On screen: mapped, and not minimized by the manager's account.
    bool isShown(quint32 window)
    {
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        const std::vector<quint32> state = cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return viewable && std::find(state.begin(), state.end(), atom("_NET_WM_STATE_HIDDEN")) == state.end();
    }
    bool isMaximized(quint32 window)
    {
        const std::vector<quint32> state = cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return std::find(state.begin(), state.end(), atom("_NET_WM_STATE_MAXIMIZED_VERT")) != state.end()
               && std::find(state.begin(), state.end(), atom("_NET_WM_STATE_MAXIMIZED_HORZ")) != state.end();
    }
    bool isMinimized(quint32 window)
    {
        const std::vector<quint32> state = cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return std::find(state.begin(), state.end(), atom("_NET_WM_STATE_HIDDEN")) != state.end();
    }
    // Listed by a taskbar: a taskbar leaves out a window that asks to be left out, and a window
    // that belongs to another (transient for it).
    bool isOnTaskbar(quint32 window)
    {
        const std::vector<quint32> state = cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return std::find(state.begin(), state.end(), atom("_NET_WM_STATE_SKIP_TASKBAR")) == state.end()
               && cardinals(window, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW).empty();
    }
    quint32 activeWindow()
    {
        const std::vector<quint32> active = cardinals(m_root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        return active.empty() ? 0 : active.front();
    }
    // The window the server sends the keys to (the root's or nothing's number otherwise).
    quint32 inputFocus()
    {
        xcb_get_input_focus_reply_t *reply =
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const quint32 focus = reply ? reply->focus : 0;
        std::free(reply);
        return focus;
    }
    // Back with the user: shown on the desktop the user is on, and the active window.
    bool isWithTheUser(quint32 window)
    {
        const int desktop = desktopOf(window);
        return isShown(window) && (desktop == -1 || desktop == currentDesktop()) && activeWindow() == window;
    }

    // Holds the window manager still, as one busy elsewhere is: the server and the applications
    // go on without it until resumeManager(). Returns once the kernel has stopped it, so nothing
    // sent to it from then on is handled before it resumes. What the clients ask of it (maps,
    // moves, frames) waits in its queue, and the X server holds their windows where they are,
    // unmapped. False where it could not be stopped.
    [[nodiscard]] bool pauseManager()
    {
        const auto pid = pid_t(m_manager.processId());
        // A manager that grabs the server while it works (xfwm4, metacity) may be stopped inside
        // such a grab, and the server would then answer no other client until it resumes, the
        // test included: it is let go and stopped again until the server answers while it is
        // held. A busy manager holds no grab for long.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (pid <= 0 || ::kill(pid, SIGSTOP) != 0)
                return false;
            // Not through the event loop: the application must not answer anything before then.
            char state = 0;
            for (QDeadlineTimer deadline(10000); !deadline.hasExpired() && state != 'T';) {
                state = processState(pid);
                if (state == 0)
                    return false;
            }
            if (state != 'T')
                return false;
            const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(m_connection);
            xcb_flush(m_connection);
            for (QDeadlineTimer deadline(2000); !deadline.hasExpired();) {
                void *reply = nullptr;
                xcb_generic_error_t *error = nullptr;
                if (xcb_poll_for_reply(m_connection, cookie.sequence, &reply, &error)) {
                    std::free(reply);
                    std::free(error);
                    return true;
                }
                if (xcb_connection_has_error(m_connection))
                    return false;
            }
            xcb_discard_reply(m_connection, cookie.sequence);
            resumeManager();
            roundTrip();
        }
        return false;
    }

    // Moves the window's frame, its top left corner to `at`, as a pager asks the window manager
    // to (_NET_MOVERESIZE_WINDOW); with a valid `size`, the window's contents take that size too.
    // The window's own size hints stay (xdotool's windowsize replaces them, the gravity and the
    // minimum included, and the manager then moves the window as the application sets them again).
    void moveFrame(quint32 window, const QPoint &at, const QSize &size = QSize())
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("_NET_MOVERESIZE_WINDOW");
        // North-west gravity, x and y given, from a pager.
        message.data.data32[0] = 1u | (1u << 8) | (1u << 9) | (size.isValid() ? 3u << 10 : 0u) | (2u << 12);
        message.data.data32[1] = quint32(at.x());
        message.data.data32[2] = quint32(at.y());
        message.data.data32[3] = quint32(std::max(1, size.width()));
        message.data.data32[4] = quint32(std::max(1, size.height()));
        xcb_send_event(m_connection, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
        xcb_flush(m_connection);
    }

private:
    // Asks the window manager, behind everything asked of it before, for the frame it would give
    // a window of the desktop's own (hasFrameExtents(m_probe) once it has answered).
    void askManager()
    {
        if (m_probe == XCB_NONE) {
            m_probe = xcb_generate_id(m_connection);
            xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_probe, m_root, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        }
        xcb_delete_property(m_connection, m_probe, atom("_NET_FRAME_EXTENTS"));
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = m_probe;
        message.type = atom("_NET_REQUEST_FRAME_EXTENTS");
        xcb_send_event(m_connection, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
        xcb_flush(m_connection);
    }
    void roundTrip() { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }
    // Reads the X server's reports about the root's children so far, in order.
    void takeEvents()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY:
                m_shownFrames.push_back(reinterpret_cast<xcb_map_notify_event_t *>(event)->window);
                break;
            case XCB_UNMAP_NOTIFY: {
                const xcb_window_t w = reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window;
                m_shownFrames.erase(std::remove(m_shownFrames.begin(), m_shownFrames.end(), w), m_shownFrames.end());
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto *c = reinterpret_cast<xcb_configure_notify_event_t *>(event);
                if (c->event == m_root
                    && std::find(m_shownFrames.begin(), m_shownFrames.end(), c->window) != m_shownFrames.end())
                    m_framePlaces.emplace_back(c->window, QRect(c->x, c->y, c->width + 2 * c->border_width,
                                                                c->height + 2 * c->border_width));
                break;
            }
            default:
                break;
            }
            std::free(event);
        }
    }

    // The state letter of /proc/<pid>/stat (R, S, T, ...); 0 where unreadable.
    static char processState(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray line = stat.readAll();
        // After the command's name, which is in parentheses and may hold anything.
        const qsizetype close = line.lastIndexOf(')');
        return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
    }

    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(m_connection,
                                  xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    std::vector<quint32> cardinals(xcb_window_t window, const char *name, xcb_atom_t type)
    {
        std::vector<quint32> values;
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, atom(name), type, 0, 1024),
                                   nullptr);
        if (reply && reply->format == 32 && reply->type == type) {
            const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
    xcb_window_t m_probe = XCB_NONE; // a window of the desktop's own, never shown
    std::vector<xcb_window_t> m_shownFrames;
    std::vector<std::pair<xcb_window_t, QRect>> m_framePlaces;
    QTemporaryDir m_config;
    QProcess m_manager;
    std::vector<std::unique_ptr<QProcess>> m_panels;
};

} // namespace nbd::test
