// A stand-in for a desktop panel: a dock window along one edge of the screen that reserves its
// strip with _NET_WM_STRUT_PARTIAL (and _NET_WM_STRUT for older window managers), so the window
// manager leaves that strip out of the work area. Arguments: the edge ("top", "bottom", "left" or
// "right"), the
// thickness in pixels, and optionally the monitor it stands on as WxH+X+Y (by default the whole
// X screen). Prints "ready" once the window is mapped; exits when its standard input closes or
// on SIGTERM.

#include <xcb/xcb.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onTerminate(int)
{
    stopRequested = 1;
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name),
                              nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGTERM, onTerminate);
    const char *edge = argc < 2 ? "top" : argv[1];
    const bool bottom = std::strcmp(edge, "bottom") == 0, left = std::strcmp(edge, "left") == 0,
               right = std::strcmp(edge, "right") == 0, top = !bottom && !left && !right;
    const bool upright = left || right;
    const int thickness = argc > 2 ? std::atoi(argv[2]) : 24;
    if (thickness <= 0)
        return 1;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection))
        return 2;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    int monitorWidth = screen->width_in_pixels, monitorHeight = screen->height_in_pixels, monitorX = 0, monitorY = 0;
    if (argc > 3 && std::sscanf(argv[3], "%dx%d+%d+%d", &monitorWidth, &monitorHeight, &monitorX, &monitorY) != 4)
        return 1;
    const std::uint16_t width = std::uint16_t(upright ? thickness : monitorWidth);
    const std::uint16_t height = std::uint16_t(upright ? monitorHeight : thickness);
    const std::int16_t x = std::int16_t(right ? monitorX + monitorWidth - thickness : monitorX);
    const std::int16_t y = std::int16_t(bottom ? monitorY + monitorHeight - thickness : monitorY);

    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {screen->black_pixel};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const xcb_atom_t cardinal = XCB_ATOM_CARDINAL;
    const xcb_atom_t dock = atom(connection, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &dock);
    // left, right, top, bottom (each from the X screen's edge), then the start and end of each
    // strip along its edge.
    std::uint32_t strut[12] = {};
    const xcb_atom_t strutPartial = atom(connection, "_NET_WM_STRUT_PARTIAL"),
                     plainStrut = atom(connection, "_NET_WM_STRUT");
    // A right or bottom strip counts from the X screen's far edge: told again, as a desktop's panel
    // does, whenever the screen's size changes (while its monitor still lies on the screen; one
    // that went keeps what it had, as a panel left behind does).
    const auto reserve = [&](int rootWidth, int rootHeight) {
        if (rootWidth < monitorX + monitorWidth || rootHeight < monitorY + monitorHeight)
            return;
        if (bottom)
            strut[3] = std::uint32_t(rootHeight - (monitorY + monitorHeight) + thickness);
        else if (right)
            strut[1] = std::uint32_t(rootWidth - (monitorX + monitorWidth) + thickness);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, strutPartial, cardinal, 32, 12, strut);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, plainStrut, cardinal, 32, 4, strut);
    };
    if (top) {
        strut[2] = std::uint32_t(monitorY + thickness);
        strut[8] = std::uint32_t(monitorX);
        strut[9] = std::uint32_t(monitorX + monitorWidth - 1);
    } else if (bottom) {
        strut[10] = std::uint32_t(monitorX);
        strut[11] = std::uint32_t(monitorX + monitorWidth - 1);
    } else if (left) {
        strut[0] = std::uint32_t(monitorX + thickness);
        strut[4] = std::uint32_t(monitorY);
        strut[5] = std::uint32_t(monitorY + monitorHeight - 1);
    } else {
        strut[6] = std::uint32_t(monitorY);
        strut[7] = std::uint32_t(monitorY + monitorHeight - 1);
    }
    reserve(screen->width_in_pixels, screen->height_in_pixels);
    const std::uint32_t rootEvents[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, rootEvents);
    // Where it stands is the panel's own choice (USPosition, USSize), not the window manager's.
    std::uint32_t hints[18] = {1u | 2u, std::uint32_t(x), std::uint32_t(y), width, height};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                        18, hints);
    // On every desktop, as a panel is: the strip is reserved on each.
    const std::uint32_t allDesktops = 0xFFFFFFFFu;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_DESKTOP"), cardinal, 32, 1,
                        &allDesktops);
    const char name[] = "panel";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof name - 1, name);
    xcb_map_window(connection, window);
    // A round trip: the server has mapped the window before anyone hears "ready".
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("ready\n");
    std::fflush(stdout);

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(connection), POLLIN, 0}};
    while (!stopRequested) {
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
            const auto *configure = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
            if ((event->response_type & ~0x80) == XCB_CONFIGURE_NOTIFY && configure->window == screen->root) {
                reserve(configure->width, configure->height);
                xcb_flush(connection);
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection))
            return 4;
    }
    xcb_disconnect(connection);
    return 0;
}
