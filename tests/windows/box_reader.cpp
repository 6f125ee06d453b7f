// kzr2-box-reader: reads back a message box that another program shows, for
// the Windows tests. It finds the box by its caption and prints what it
// holds, one line per control, in this order:
//
//   text: <each visible static text>
//   icon: <the system icon that the icon control shows: warning, error,
//          information, question, or none>
//   button: <each visible button's text>
//
// A box's icon handle belongs to the box's process and cannot be read from
// here, so the icon is compared as drawn: the control's pixels, taken from
// the screen, against each system icon drawn on the same background.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

const char usage[] =
    "usage: kzr2-box-reader CAPTION   (exit 0 when a box with that caption was read, 1 when none)\n";

constexpr int most_controls = 32;

struct controls {
    HWND texts[most_controls];
    int text_count;
    HWND icon;
    HWND buttons[most_controls];
    int button_count;
};

BOOL CALLBACK sort_control(HWND control, LPARAM found_address)
{
    auto* found = reinterpret_cast<controls*>(found_address);
    if (!IsWindowVisible(control)) {
        return TRUE;
    }
    char class_name[64] = {};
    GetClassNameA(control, class_name, sizeof class_name);
    const LONG_PTR style = GetWindowLongPtrA(control, GWL_STYLE);
    if (lstrcmpiA(class_name, "Static") == 0) {
        if ((style & SS_TYPEMASK) == SS_ICON) {
            found->icon = control;
        } else if (found->text_count < most_controls) {
            found->texts[found->text_count++] = control;
        }
    } else if (lstrcmpiA(class_name, "Button") == 0 && found->button_count < most_controls) {
        found->buttons[found->button_count++] = control;
    }
    return TRUE;
}

// The pixels of a width x height area, top-down, 32 bits each, as a memory
// bitmap selected into dc holds them.
struct picture {
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ previous;
    DWORD* pixels;
};

bool make_picture(picture* made, int width, int height)
{
    *made = picture{};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    made->dc = CreateCompatibleDC(nullptr);
    made->bitmap = CreateDIBSection(made->dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (made->dc == nullptr || made->bitmap == nullptr) {
        return false;
    }
    made->previous = SelectObject(made->dc, made->bitmap);
    made->pixels = static_cast<DWORD*>(bits);
    return true;
}

void drop_picture(picture* made)
{
    if (made->dc != nullptr && made->previous != nullptr) {
        SelectObject(made->dc, made->previous);
    }
    if (made->bitmap != nullptr) {
        DeleteObject(made->bitmap);
    }
    if (made->dc != nullptr) {
        DeleteDC(made->dc);
    }
    *made = picture{};
}

// The mean difference per colour channel, 0 to 255.
double difference(const DWORD* a, const DWORD* b, int count)
{
    long long total = 0;
    for (int i = 0; i < count; ++i) {
        for (int shift = 0; shift < 24; shift += 8) {
            total +=
                std::abs(static_cast<int>((a[i] >> shift) & 0xff) - static_cast<int>((b[i] >> shift) & 0xff));
        }
    }
    return count > 0 ? static_cast<double>(total) / (3.0 * count) : 255.0;
}

// Which system icon the control shows: the nearest of them as drawn, when
// it is near enough to be that icon; "none" otherwise.
const char* name_icon(HWND control)
{
    RECT area{};
    GetWindowRect(control, &area);
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width <= 0 || height <= 0) {
        return "none";
    }
    picture shown{};
    picture drawn{};
    const char* name = "none";
    HDC screen = GetDC(nullptr);
    if (make_picture(&shown, width, height) && make_picture(&drawn, width, height) &&
        BitBlt(shown.dc, 0, 0, width, height, screen, area.left, area.top, SRCCOPY)) {
        const struct {
            LPCSTR id;
            const char* name;
        } candidates[] = {{IDI_WARNING, "warning"},
                          {IDI_ERROR, "error"},
                          {IDI_INFORMATION, "information"},
                          {IDI_QUESTION, "question"}};
        // The icons' corners are transparent, so the control's corner is the
        // background that each candidate is drawn on.
        const DWORD background = shown.pixels[0];
        double nearest = 256.0;
        for (const auto& candidate : candidates) {
            for (int i = 0; i < width * height; ++i) {
                drawn.pixels[i] = background;
            }
            DrawIconEx(drawn.dc, 0, 0, LoadIconA(nullptr, candidate.id), width, height, 0, nullptr,
                       DI_NORMAL);
            GdiFlush();
            const double distance = difference(shown.pixels, drawn.pixels, width * height);
            if (distance < nearest) {
                nearest = distance;
                name = candidate.name;
            }
        }
        // The same icon differs by rounding at most; another differs in its
        // whole shape and colour.
        if (nearest > 8.0) {
            name = "none";
        }
    }
    ReleaseDC(nullptr, screen);
    drop_picture(&shown);
    drop_picture(&drawn);
    return name;
}

void print_text(const char* label, HWND control)
{
    char text[512] = {};
    GetWindowTextA(control, text, sizeof text);
    std::printf("%s: %s\n", label, text);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    // "#32770" is the class of every dialog box, message boxes included.
    const HWND box = FindWindowA("#32770", argv[1]);
    if (box == nullptr) {
        std::fprintf(stderr, "kzr2-box-reader: no box with the caption %s\n", argv[1]);
        return 1;
    }
    controls found{};
    EnumChildWindows(box, sort_control, reinterpret_cast<LPARAM>(&found));
    for (int i = 0; i < found.text_count; ++i) {
        print_text("text", found.texts[i]);
    }
    std::printf("icon: %s\n", found.icon != nullptr ? name_icon(found.icon) : "none");
    for (int i = 0; i < found.button_count; ++i) {
        print_text("button", found.buttons[i]);
    }
    std::fflush(stdout);
    return 0;
}
