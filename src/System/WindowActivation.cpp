#include "System/WindowActivation.h"

#include "System/ProcessEnvironment.h"
#include "System/X11Connection.h"

#include <algorithm>

#include <QWindow>

#include <cstring>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace nbd::windowactivation {

namespace {

// Startup-notification messages travel in 20-byte pieces: the first as
// _NET_STARTUP_INFO_BEGIN, the rest as _NET_STARTUP_INFO, the text closed by a zero byte.
void sendStartupMessage(xcb_connection_t *connection, xcb_window_t root, xcb_window_t window, const QByteArray &message)
{
    const xcb_atom_t begin = x11Atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = x11Atom(connection, "_NET_STARTUP_INFO");
    if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE)
        return;
    const QByteArray text = message + '\0';
    for (qsizetype offset = 0; offset < text.size(); offset += 20) {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = window;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, text.constData() + offset,
                    std::size_t(std::min<qsizetype>(20, text.size() - offset)));
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char *>(&event));
    }
}

xcb_window_t rootOf(xcb_connection_t *connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

std::vector<std::uint32_t> cardinals(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type, std::uint32_t count)
{
    std::vector<std::uint32_t> values;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, count), nullptr);
    if (reply && reply->format == 32 && reply->type == type) {
        const auto *data = static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// Whether a window manager runs that says it understands `request` (_NET_SUPPORTED).
bool managerSupports(xcb_connection_t *connection, xcb_atom_t request)
{
    if (request == XCB_ATOM_NONE)
        return false;
    const xcb_atom_t supported = x11Atom(connection, "_NET_SUPPORTED");
    if (supported == XCB_ATOM_NONE)
        return false;
    const std::vector<std::uint32_t> atoms = cardinals(connection, rootOf(connection), supported, XCB_ATOM_ATOM, 4096);
    return std::find(atoms.begin(), atoms.end(), request) != atoms.end();
}

void sendToManager(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t type,
                   std::initializer_list<std::uint32_t> data)
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    xcb_send_event(connection, 0, rootOf(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
}

// The desktop the user is on, where a window manager runs that puts windows on desktops.
std::optional<std::uint32_t> usersDesktop(xcb_connection_t *connection)
{
    const xcb_atom_t currentDesktop = x11Atom(connection, "_NET_CURRENT_DESKTOP");
    if (!managerSupports(connection, x11Atom(connection, "_NET_WM_DESKTOP")) || currentDesktop == XCB_ATOM_NONE)
        return std::nullopt;
    const std::vector<std::uint32_t> current =
        cardinals(connection, rootOf(connection), currentDesktop, XCB_ATOM_CARDINAL, 1);
    if (current.empty())
        return std::nullopt;
    return current.front();
}

// The source indication of a request made on the user's behalf (by a pager or panel).
constexpr std::uint32_t kUserRequest = 2;

void activateForUser(xcb_connection_t *connection, xcb_window_t window)
{
    const xcb_atom_t activeWindow = x11Atom(connection, "_NET_ACTIVE_WINDOW");
    if (!managerSupports(connection, activeWindow))
        return;
    sendToManager(connection, window, activeWindow, {kUserRequest, XCB_CURRENT_TIME, XCB_WINDOW_NONE});
    xcb_flush(connection);
}

// Asks once more when the window is next mapped (it shows then, and is exposed).
class ActivateWhenMapped : public QObject
{
public:
    static QString name() { return u"nbd-activate-when-mapped"_s; }

    explicit ActivateWhenMapped(QWindow *window)
        : QObject(window)
    {
        setObjectName(name());
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose) {
            auto *window = static_cast<QWindow *>(watched);
            if (window->isExposed()) {
                if (xcb_connection_t *connection = qtX11Connection())
                    activateForUser(connection, xcb_window_t(window->winId()));
                deleteLater();
                window->removeEventFilter(this);
            }
        }
        return false;
    }
};

} // namespace

void bringToUser(QWindow *window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return;
    const xcb_window_t id = xcb_window_t(window->winId());
    if (const std::optional<std::uint32_t> current = usersDesktop(connection)) {
        const xcb_atom_t desktop = x11Atom(connection, "_NET_WM_DESKTOP");
        const std::vector<std::uint32_t> own = cardinals(connection, id, desktop, XCB_ATOM_CARDINAL, 1);
        // 0xFFFFFFFF: on every desktop.
        if (!own.empty() && own.front() != 0xFFFFFFFFu && own.front() != *current)
            sendToManager(connection, id, desktop, {*current, kUserRequest});
    }
    activateForUser(connection, id);
    if (!window->isExposed() && !window->findChild<QObject *>(ActivateWhenMapped::name(), Qt::FindDirectChildrenOnly))
        new ActivateWhenMapped(window);
}

void takeFocusForUser(QWindow *window)
{
    xcb_connection_t *connection = window && window->isVisible() ? qtX11Connection() : nullptr;
    if (!connection || managerSupports(connection, x11Atom(connection, "_NET_ACTIVE_WINDOW")))
        return;
    // Without a manager the map request that showing sent went ahead of this one, so the
    // window is viewable when the server comes to it.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, xcb_window_t(window->winId()), XCB_CURRENT_TIME);
    xcb_flush(connection);
}

void confirmActiveWhereFocused(QWindow *window)
{
    xcb_connection_t *connection = window && window->isVisible() ? qtX11Connection() : nullptr;
    if (!connection)
        return;
    const xcb_window_t id = xcb_window_t(window->winId());
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool focused = reply && reply->focus == id;
    std::free(reply);
    if (!focused)
        return;
    // Told the way the server tells of a focus change: a focus event also ends Qt's wait for one
    // after a window of ours lost the focus (when that short wait runs out, Qt counts no window
    // active), which an activation message would leave running. Sent to the window alone (no
    // event mask: only its owner, this application, gets it), the window manager sees nothing.
    char buffer[32] = {}; // every event sent travels in 32 bytes
    auto *event = reinterpret_cast<xcb_focus_in_event_t *>(buffer);
    event->response_type = XCB_FOCUS_IN;
    event->detail = XCB_NOTIFY_DETAIL_NONLINEAR;
    event->event = id;
    event->mode = XCB_NOTIFY_MODE_NORMAL;
    xcb_send_event(connection, 0, id, XCB_EVENT_MASK_NO_EVENT, buffer);
    xcb_flush(connection);
}

void openAsPanelWithUser(QWindow *window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection || window->isVisible())
        return;
    // Set on the window before it is mapped, where the manager reads them as it takes the window
    // in hand. The manager drops both as a window is withdrawn, so each showing sets them again.
    const xcb_window_t id = xcb_window_t(window->winId());
    if (const std::optional<std::uint32_t> current = usersDesktop(connection)) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, x11Atom(connection, "_NET_WM_DESKTOP"),
                            XCB_ATOM_CARDINAL, 32, 1, &*current);
    }
    const xcb_atom_t state = x11Atom(connection, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = x11Atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t skipPager = x11Atom(connection, "_NET_WM_STATE_SKIP_PAGER");
    if (state != XCB_ATOM_NONE && skipTaskbar != XCB_ATOM_NONE && skipPager != XCB_ATOM_NONE) {
        // Qt adds its own states to these as it maps the window.
        std::vector<std::uint32_t> states = cardinals(connection, id, state, XCB_ATOM_ATOM, 1024);
        for (const xcb_atom_t wanted : {skipTaskbar, skipPager}) {
            if (std::find(states.begin(), states.end(), wanted) == states.end())
                states.push_back(wanted);
        }
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                            std::uint32_t(states.size()), states.data());
    }
    xcb_flush(connection);
}

void requestFrameExtents(QWindow *window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return;
    const xcb_atom_t request = x11Atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    if (!managerSupports(connection, request))
        return;
    sendToManager(connection, xcb_window_t(window->winId()), request, {});
    xcb_flush(connection);
}

std::optional<quint32> startupIdTimestamp(const QString &startupId)
{
    const qsizetype at = startupId.lastIndexOf(u"_TIME"_s);
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const quint32 time = startupId.mid(at + 5).toUInt(&ok);
    if (!ok || time == 0)
        return std::nullopt;
    return time;
}

QByteArray startupRemoveMessage(const QString &startupId)
{
    // Values with blanks, quotes or backslashes are quoted, with those escaped.
    QByteArray id = startupId.toLatin1();
    if (id.contains(' ') || id.contains('"') || id.contains('\\')) {
        id.replace('\\', "\\\\").replace('"', "\\\"");
        id = '"' + id + '"';
    }
    return "remove: ID=" + id;
}

void prepare(const ActivationToken &token)
{
    if (token.activationToken.isEmpty() || !QGuiApplication::platformName().startsWith(u"wayland"_s))
        return;
    // Other threads read the environment meanwhile: the variable is set without growing the
    // array of variables (the platform takes it out again once it has used the token).
    if (!processenvironment::setInPlace("XDG_ACTIVATION_TOKEN", token.activationToken.toLatin1()))
        qWarning("No room in the environment for the launch's activation token");
}

void complete(QWindow *window, const ActivationToken &token)
{
    if (!window || token.startupId.isEmpty())
        return;
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return;
    const xcb_window_t id = xcb_window_t(window->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const QByteArray startupId = token.startupId.toLatin1();

    const xcb_atom_t startupIdAtom = x11Atom(connection, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = x11Atom(connection, "UTF8_STRING");
    if (startupIdAtom != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, startupIdAtom, utf8, 8,
                            std::uint32_t(startupId.size()), startupId.constData());

    // Qt asked with the time of the last event it saw, which is older than the click that
    // started the launch: a window manager that prevents focus stealing would refuse it.
    if (const std::optional<quint32> time = startupIdTimestamp(token.startupId)) {
        const xcb_atom_t activeWindow = x11Atom(connection, "_NET_ACTIVE_WINDOW");
        if (activeWindow != XCB_ATOM_NONE) {
            xcb_client_message_event_t event;
            std::memset(&event, 0, sizeof event);
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = id;
            event.type = activeWindow;
            event.data.data32[0] = 1; // the request comes from an application
            event.data.data32[1] = *time;
            event.data.data32[2] = XCB_WINDOW_NONE;
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&event));
        }
    }
    sendStartupMessage(connection, root, id, startupRemoveMessage(token.startupId));
    xcb_flush(connection);
}

} // namespace nbd::windowactivation
