/*
 * Reads and asks the X server for what placing a window needs, through Qt's own xcb connection:
 * the free part of a monitor left by panels' struts, a window's frame extents, minimum size,
 * geometry and maximized state, the RandR monitors and the pointer. It also sends the window
 * manager move and maximize requests, and tells which xcb events change these values. Every entry
 * point returns nullopt, 0 or false, or does nothing, when Qt has no X11 connection. The atoms
 * they use are interned once per connection and shared through one static cache. freeArea collects
 * each client's strut in one batch of requests, then hands them to freeAreaOf, which cuts each out
 * of the monitor with takeStrut.
 */
#include "System/WorkArea.h"

#include "System/X11Connection.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace nbd::workarea {

namespace {

// Atom ids for the EWMH properties and messages used here, interned by atoms(). Each caller that
// needs one checks it against XCB_ATOM_NONE and gives up rather than ask with it.
struct Atoms
{
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t strutPartial = XCB_ATOM_NONE;
    xcb_atom_t strut = XCB_ATOM_NONE;
    xcb_atom_t workArea = XCB_ATOM_NONE;
    xcb_atom_t frameExtents = XCB_ATOM_NONE;
    xcb_atom_t moveResize = XCB_ATOM_NONE;
    xcb_atom_t state = XCB_ATOM_NONE;
    xcb_atom_t maximizedVert = XCB_ATOM_NONE;
    xcb_atom_t maximizedHorz = XCB_ATOM_NONE;
};

// Interns every atom only when the connection differs from the last one seen, so a new connection
// gets fresh ids while repeated calls cost no round trip. The one cache is shared by every
// function here.
const Atoms &atoms(xcb_connection_t *connection)
{
    static xcb_connection_t *forConnection = nullptr;
    static Atoms cached;
    if (forConnection != connection) {
        cached.clientList = x11Atom(connection, "_NET_CLIENT_LIST");
        cached.strutPartial = x11Atom(connection, "_NET_WM_STRUT_PARTIAL");
        cached.strut = x11Atom(connection, "_NET_WM_STRUT");
        cached.workArea = x11Atom(connection, "_NET_WORKAREA");
        cached.frameExtents = x11Atom(connection, "_NET_FRAME_EXTENTS");
        cached.moveResize = x11Atom(connection, "_NET_MOVERESIZE_WINDOW");
        cached.state = x11Atom(connection, "_NET_WM_STATE");
        cached.maximizedVert = x11Atom(connection, "_NET_WM_STATE_MAXIMIZED_VERT");
        cached.maximizedHorz = x11Atom(connection, "_NET_WM_STATE_MAXIMIZED_HORZ");
        forConnection = connection;
    }
    return cached;
}

// Takes ownership of `reply` and always frees it, a null one included. It returns the property's
// 32-bit values only when the format is 32 and the type is `type`, and an empty vector otherwise.
// The value length is in bytes, so 48 bytes become 12 values.
std::vector<std::uint32_t> valuesOf(xcb_get_property_reply_t *reply, xcb_atom_t type)
{
    std::vector<std::uint32_t> values;
    if (reply && reply->format == 32 && reply->type == type) {
        const auto *data = static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

// A window's WM_NORMAL_HINTS as the X server holds them: flags, x, y, width, height, least and
// greatest size, size steps, aspects, base size, then the gravity (as many as were set).
std::vector<std::uint32_t> normalHintsOf(xcb_connection_t *connection, xcb_window_t window)
{
    // Asks for at most 18 values, the full ICCCM size-hints record with its gravity last.
    return valuesOf(xcb_get_property_reply(connection,
                                           xcb_get_property(connection, 0, window, XCB_ATOM_WM_NORMAL_HINTS,
                                                            XCB_ATOM_WM_SIZE_HINTS, 0, 18),
                                           nullptr),
                    XCB_ATOM_WM_SIZE_HINTS);
}

// Takes one strut (left, right, top, bottom, then each strip's start and end along its edge)
// out of `free`, where it reserves part of `monitor`. A strut counts from the X screen's edge, not
// the monitor's: a panel on the edge between two monitors (the right edge of the left one, the
// bottom of the upper one) reserves, by its numbers, all of the monitor beyond it as well. A band
// that leaves nothing of a monitor across its edge is such a panel's, standing on another monitor:
// that monitor keeps its whole area, as it does on desktops that clip struts to the monitors their
// panels are on. A monitor loses a band only where the band ends inside it.
void takeStrut(QRect &free, const QRect &monitor, const QSize &root, const std::vector<std::uint32_t> &s)
{
    // Inclusive ranges that share at least one pixel: a strut's strip along its edge only cuts a
    // monitor it runs beside.
    const auto crosses = [](qint64 start, qint64 end, int from, int to) { return start <= to && end >= from; };
    // Where the band ends (its last pixel + 1 from the left or top, its first from the right or
    // bottom): inside the monitor, leaving some of it.
    const auto endsInside = [](qint64 end, int from, int to) { return end > from && end <= to; };
    // Example: screen 3840x1080, monitors 0..1919 and 1920..3839, and a 40-pixel panel at x
    // 1880..1919 with right = 3840-1880 = 1960. For the right monitor the band ends at 1880,
    // outside 1920..3839, so nothing is taken. For the left monitor 1880 lies inside, so
    // free.right becomes 3840-1960-1 = 1879.
    const qint64 left = s[0], right = s[1], top = s[2], bottom = s[3];
    // A plain _NET_WM_STRUT spans the whole edge.
    const bool partial = s.size() >= 12;
    const auto start = [&](int i, int whole) { return partial ? qint64(s[std::size_t(i)]) : qint64(whole); };
    // A left strut equal to monitor.right()+1 would leave nothing, so endsInside fails and the
    // monitor keeps that edge. The indexes 4..11 are the start and end pairs for left, right, top
    // and bottom, in that order.
    if (left > 0 && endsInside(left, monitor.left(), monitor.right())
        && crosses(start(4, 0), start(5, root.height() - 1), monitor.top(), monitor.bottom()))
        free.setLeft(std::max(free.left(), int(left)));
    // A right strut is counted from the screen's far edge, so its first reserved column is
    // root.width() - right, and the last free column is one less.
    if (right > 0 && endsInside(root.width() - right, monitor.left(), monitor.right())
        && crosses(start(6, 0), start(7, root.height() - 1), monitor.top(), monitor.bottom()))
        free.setRight(std::min(free.right(), int(root.width() - right - 1)));
    // Top and bottom strips run along x, so they are checked against the monitor's columns, and
    // left and right strips against its rows.
    if (top > 0 && endsInside(top, monitor.top(), monitor.bottom())
        && crosses(start(8, 0), start(9, root.width() - 1), monitor.left(), monitor.right()))
        free.setTop(std::max(free.top(), int(top)));
    if (bottom > 0 && endsInside(root.height() - bottom, monitor.top(), monitor.bottom())
        && crosses(start(10, 0), start(11, root.width() - 1), monitor.left(), monitor.right()))
        free.setBottom(std::min(free.bottom(), int(root.height() - bottom - 1)));
}

} // namespace

// Reads up to 4096 client windows from _NET_CLIENT_LIST. It gives nullopt when the list atom is
// missing or the list is empty, which leaves the caller to decide what free area means without
// that list.
std::optional<QRect> freeArea(const QRect &monitor)
{
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return std::nullopt;
    const Atoms &a = atoms(connection);
    if (a.clientList == XCB_ATOM_NONE)
        return std::nullopt;
    // Only the first screen of the connection setup is used, both for its root window and as the
    // size fallback.
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const std::vector<std::uint32_t> clients =
        valuesOf(xcb_get_property_reply(connection,
                                        xcb_get_property(connection, 0, screen->root, a.clientList, XCB_ATOM_WINDOW, 0,
                                                         4096),
                                        nullptr),
                 XCB_ATOM_WINDOW);
    if (clients.empty())
        return std::nullopt;
    // All asked at once: one round trip to the server for every client. The screen's size with
    // them: a right or bottom strut counts from the screen's far edge as it is now, and the size
    // the connection was set up with is from before every change of the monitors since.
    const xcb_get_geometry_cookie_t rootCookie = xcb_get_geometry(connection, screen->root);
    // Two requests per client, a partial strut of up to 12 values and a plain one of up to 4.
    // Every reply is read below even when the first one suffices, because valuesOf frees each one.
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
    cookies.reserve(clients.size());
    for (const std::uint32_t client : clients) {
        cookies.emplace_back(xcb_get_property(connection, 0, client, a.strutPartial, XCB_ATOM_CARDINAL, 0, 12),
                             xcb_get_property(connection, 0, client, a.strut, XCB_ATOM_CARDINAL, 0, 4));
    }
    // Falls back to the setup's size when the root geometry reply fails.
    QSize root(screen->width_in_pixels, screen->height_in_pixels);
    if (xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, rootCookie, nullptr)) {
        root = QSize(geometry->width, geometry->height);
        std::free(geometry);
    }
    std::vector<std::vector<std::uint32_t>> struts;
    struts.reserve(cookies.size());
    for (const auto &[partialCookie, plainCookie] : cookies) {
        std::vector<std::uint32_t> strut =
            valuesOf(xcb_get_property_reply(connection, partialCookie, nullptr), XCB_ATOM_CARDINAL);
        std::vector<std::uint32_t> plain =
            valuesOf(xcb_get_property_reply(connection, plainCookie, nullptr), XCB_ATOM_CARDINAL);
        // A partial strut with fewer than 12 values counts as absent, and the plain strut takes
        // its place. A client whose strut still has fewer than 4 values reserves nothing.
        if (strut.size() < 12)
            strut = std::move(plain);
        if (strut.size() >= 4)
            struts.push_back(std::move(strut));
    }
    return freeAreaOf(monitor, root, struts);
}

// Works only on the values passed in, with no server access. When the struts cross so that
// free.left() ends past free.right() or free.top() past free.bottom(), QRect::isValid() fails and
// the whole monitor is returned rather than an empty area.
QRect freeAreaOf(const QRect &monitor, const QSize &root, const std::vector<std::vector<std::uint32_t>> &struts)
{
    QRect free = monitor;
    for (const std::vector<std::uint32_t> &strut : struts) {
        if (strut.size() >= 4)
            takeStrut(free, monitor, root, strut);
    }
    return free.isValid() ? free : monitor;
}

// The high bit of response_type marks an event sent by a client, so masking it off also matches
// property changes that were sent as events.
bool changesFreeArea(const void *xcbEvent)
{
    const auto *event = static_cast<const xcb_generic_event_t *>(xcbEvent);
    if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
        return false;
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return false;
    const Atoms &a = atoms(connection);
    const xcb_atom_t atom = reinterpret_cast<const xcb_property_notify_event_t *>(event)->atom;
    // The XCB_ATOM_NONE test keeps an event naming no atom from matching an atom that was never
    // interned.
    return atom != XCB_ATOM_NONE && (atom == a.workArea || atom == a.strutPartial || atom == a.strut);
}

// A null window id gets no connection, and so nullopt. Only a property of exactly four values
// counts.
std::optional<QMargins> frameExtents(quint32 window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const Atoms &a = atoms(connection);
    if (a.frameExtents == XCB_ATOM_NONE)
        return std::nullopt;
    const std::vector<std::uint32_t> extents =
        valuesOf(xcb_get_property_reply(connection,
                                        xcb_get_property(connection, 0, window, a.frameExtents, XCB_ATOM_CARDINAL, 0,
                                                         4),
                                        nullptr),
                 XCB_ATOM_CARDINAL);
    if (extents.size() != 4)
        return std::nullopt;
    // left, right, top, bottom
    return QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
}

std::optional<QSize> minimumSizeHint(quint32 window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const std::vector<std::uint32_t> hints = normalHintsOf(connection, window);
    // ICCCM's PMinSize flag. The least width and height follow flags, x, y, width and height, at
    // indexes 5 and 6, so at least 7 values are needed.
    constexpr std::uint32_t kMinimumGiven = 1 << 4;
    if (hints.size() < 7 || !(hints[0] & kMinimumGiven))
        return std::nullopt;
    return QSize(int(hints[5]), int(hints[6]));
}

// Both requests are sent before either reply is awaited. The origin is the window's (0, 0)
// translated into root coordinates, which holds even when a frame is its parent, whereas
// get_geometry's x and y would be relative to that parent.
std::optional<QRect> geometryOf(quint32 window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_get_geometry_cookie_t sizeCookie = xcb_get_geometry(connection, window);
    const xcb_translate_coordinates_cookie_t originCookie = xcb_translate_coordinates(connection, window, root, 0, 0);
    xcb_get_geometry_reply_t *size = xcb_get_geometry_reply(connection, sizeCookie, nullptr);
    xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(connection, originCookie, nullptr);
    std::optional<QRect> geometry;
    if (size && origin)
        geometry = QRect(origin->dst_x, origin->dst_y, size->width, size->height);
    std::free(size);
    std::free(origin);
    return geometry;
}

// Returns the request's sequence number, so the events it causes can be matched with
// eventSequence, and 0 when nothing was sent. Width and height are raised to 1, since X refuses a
// zero size. The flush sends the request at once.
quint32 requestGeometry(quint32 window, const QRect &geometry)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return 0;
    const std::int32_t values[]{geometry.x(), geometry.y(), std::max(1, geometry.width()),
                                std::max(1, geometry.height())};
    const xcb_void_cookie_t cookie = xcb_configure_window(connection, window,
                                                          XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y
                                                              | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                                          values);
    xcb_flush(connection);
    return cookie.sequence;
}

quint32 eventSequence(const void *xcbEvent)
{
    // full_sequence is the 32-bit sequence that xcb rebuilds for the event, comparable with the
    // sequence numbers returned by requestGeometry and lastRequestSent.
    return static_cast<const xcb_generic_event_t *>(xcbEvent)->full_sequence;
}

// Returns 0 without a connection. It sends one request but does not flush it.
quint32 lastRequestSent()
{
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return 0;
    // A request that asks nothing, behind every other: the one before it is the last.
    return xcb_no_operation(connection).sequence - 1;
}

bool isConfigureNotify(const void *xcbEvent)
{
    // Counts both the server's own ConfigureNotify and one sent by a client.
    return (static_cast<const xcb_generic_event_t *>(xcbEvent)->response_type & ~0x80) == XCB_CONFIGURE_NOTIFY;
}

std::optional<QRect> managersReportedGeometry(const void *xcbEvent)
{
    const auto *event = static_cast<const xcb_generic_event_t *>(xcbEvent);
    // Sent by a client: the server's own reports of a framed window give its place in the frame.
    if (event->response_type != (XCB_CONFIGURE_NOTIFY | 0x80))
        return std::nullopt;
    const auto *configure = static_cast<const xcb_configure_notify_event_t *>(xcbEvent);
    // Per ICCCM, a ConfigureNotify sent by the window manager carries the window's position in
    // root coordinates.
    return QRect(configure->x, configure->y, configure->width, configure->height);
}

// Asks only when the window's WM_NORMAL_HINTS say PWinGravity (flag bit 9) with Static gravity, so
// `at` places the client area rather than the frame. It needs all 18 values, because the gravity
// is the 18th. It returns whether the message was sent.
bool askToKeepContentsAt(quint32 window, const QPoint &at)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return false;
    const Atoms &a = atoms(connection);
    const std::vector<std::uint32_t> hints = normalHintsOf(connection, window);
    constexpr std::uint32_t kGravityGiven = 1 << 9;
    if (a.moveResize == XCB_ATOM_NONE || hints.size() < 18 || !(hints[0] & kGravityGiven)
        || hints[17] != XCB_GRAVITY_STATIC)
        return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = a.moveResize;
    // The window's own gravity, x and y given, from the application.
    message.data.data32[0] = XCB_GRAVITY_STATIC | (1u << 8) | (1u << 9) | (1u << 12);
    message.data.data32[1] = std::uint32_t(at.x());
    message.data.data32[2] = std::uint32_t(at.y());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The EWMH way to reach the window manager: the event goes to the root window without
    // propagation, selected for substructure redirect and notify.
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);
    return true;
}

// True only when exactly one of the vertical and horizontal maximized states is set. It reads up
// to 64 atoms of _NET_WM_STATE, and a missing property gives no states and so false.
bool maximizedOneWay(quint32 window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return false;
    const Atoms &a = atoms(connection);
    if (a.state == XCB_ATOM_NONE)
        return false;
    const std::vector<std::uint32_t> states =
        valuesOf(xcb_get_property_reply(connection,
                                        xcb_get_property(connection, 0, window, a.state, XCB_ATOM_ATOM, 0, 64),
                                        nullptr),
                 XCB_ATOM_ATOM);
    const bool vertical = std::find(states.begin(), states.end(), a.maximizedVert) != states.end();
    const bool horizontal = std::find(states.begin(), states.end(), a.maximizedHorz) != states.end();
    return vertical != horizontal;
}

namespace {

// Asks the window manager to add (or remove) both maximized states of an X window.
void askToMaximize(xcb_connection_t *connection, quint32 window, bool maximized)
{
    // Does nothing if any of the three atoms is missing. It does not flush, which leaves callers
    // free to batch both messages into one flush.
    const Atoms &a = atoms(connection);
    if (a.state == XCB_ATOM_NONE || a.maximizedVert == XCB_ATOM_NONE || a.maximizedHorz == XCB_ATOM_NONE)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = a.state;
    // _NET_WM_STATE actions: 0 removes and 1 adds. Both maximized states go in one message, and
    // the source value 1 marks an application request.
    constexpr std::uint32_t kRemove = 0;
    constexpr std::uint32_t kAdd = 1;
    constexpr std::uint32_t kFromApplication = 1;
    message.data.data32[0] = maximized ? kAdd : kRemove;
    message.data.data32[1] = a.maximizedVert;
    message.data.data32[2] = a.maximizedHorz;
    message.data.data32[3] = kFromApplication;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
}

} // namespace

// Sends the remove message alone, flushed at once. A null window id does nothing.
void askToRestore(quint32 window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return;
    askToMaximize(connection, window, false);
    xcb_flush(connection);
}

void askToMaximizeAgain(quint32 window)
{
    xcb_connection_t *connection = window ? qtX11Connection() : nullptr;
    if (!connection)
        return;
    // Both in one request to the server: the manager takes them in turn, and maximizes the
    // window with the size limits it has now.
    askToMaximize(connection, window, false);
    // The order matters: removing after adding would leave the window unmaximized.
    askToMaximize(connection, window, true);
    xcb_flush(connection);
}

// Waits for a round trip to the server. It is true when any of buttons 1 to 5 is down, and false
// when the query gets no reply.
bool pointerButtonHeld()
{
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_pointer_reply_t *pointer =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    const bool held =
        pointer
        && (pointer->mask
            & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5));
    std::free(pointer);
    return held;
}

std::optional<QPoint> pointerPosition()
{
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_pointer_reply_t *pointer =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    std::optional<QPoint> at;
    // A pointer on another X screen gives no position, since its root_x and root_y would belong to
    // that screen's root.
    if (pointer && pointer->same_screen)
        at = QPoint(pointer->root_x, pointer->root_y);
    std::free(pointer);
    return at;
}

namespace {

// RandR 1.5 on this connection (the version is asked once: the server answers monitor requests
// only of a client that said which version it speaks).
bool hasMonitors(xcb_connection_t *connection)
{
    // Cached for one connection like atoms(). forConnection is set before the query, so a failed
    // query is not retried for the same connection.
    static xcb_connection_t *forConnection = nullptr;
    static bool has = false;
    if (forConnection != connection) {
        forConnection = connection;
        const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_randr_id);
        has = false;
        if (extension && extension->present) {
            xcb_randr_query_version_reply_t *version =
                xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr);
            // Asked for 1.5, the server answers with the version it will speak. A major version of
            // 1 needs a minor of at least 5.
            has = version && (version->major_version > 1 || version->minor_version >= 5);
            std::free(version);
        }
    }
    return has;
}

} // namespace

std::vector<Monitor> monitors()
{
    std::vector<Monitor> result;
    xcb_connection_t *connection = qtX11Connection();
    if (!connection || !hasMonitors(connection))
        return result;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The final 1 asks for active monitors only.
    xcb_randr_get_monitors_reply_t *reply =
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), nullptr);
    if (!reply)
        return result;
    // Each monitor's rectangle is copied along with its name request, so the monitors reply can be
    // freed before any name is awaited, and all names cost a single round trip.
    std::vector<std::pair<xcb_get_atom_name_cookie_t, QRect>> pending;
    for (xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t *info = it.data;
        pending.emplace_back(xcb_get_atom_name(connection, info->name),
                             QRect(info->x, info->y, info->width, info->height));
    }
    std::free(reply);
    for (const auto &[cookie, rect] : pending) {
        xcb_get_atom_name_reply_t *name = xcb_get_atom_name_reply(connection, cookie, nullptr);
        QString text;
        if (name)
            text = QString::fromLatin1(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
        std::free(name);
        // A monitor whose name cannot be read keeps an empty name. One of zero size is dropped.
        if (!rect.isEmpty())
            result.push_back({text, rect});
    }
    return result;
}

// Checks only that RandR is present, not version 1.5. RandR event codes are offsets from the
// extension's first_event, and the sent-event bit is masked off.
bool changesMonitors(const void *xcbEvent)
{
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return false;
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!extension || !extension->present)
        return false;
    const int type = static_cast<const xcb_generic_event_t *>(xcbEvent)->response_type & ~0x80;
    return type == extension->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY
           || type == extension->first_event + XCB_RANDR_NOTIFY;
}

quint32 frameExtentsChangedOn(const void *xcbEvent)
{
    const auto *event = static_cast<const xcb_generic_event_t *>(xcbEvent);
    if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
        return 0;
    xcb_connection_t *connection = qtX11Connection();
    if (!connection)
        return 0;
    const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
    // Returns the window whose _NET_FRAME_EXTENTS changed, and 0, which no window id takes, for
    // any other event.
    return notify->atom != XCB_ATOM_NONE && notify->atom == atoms(connection).frameExtents ? notify->window : 0;
}

} // namespace nbd::workarea
