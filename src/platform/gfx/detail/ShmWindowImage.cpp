#include "platform/gfx/detail/ShmWindowImage.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "platform/gfx/DisplayConnection.h"

namespace plat::detail {

namespace {
// Errors while attaching the segment (a server that cannot reach our memory) are answers, not
// reasons to end the process as Xlib's default handler would.
bool gAttachFailed = false;
int noteAttachError(Display*, XErrorEvent*) {
    gAttachFailed = true;
    return 0;
}
} // namespace

struct ShmWindowImage::X {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    bool attached = false;
    int completion = 0; // the event type of a finished put

    ~X() {
        if (attached)
            XShmDetach(display, &segment);
        if (image) {
            image->data = nullptr; // the segment's, not Xlib's to free
            XDestroyImage(image);
        }
        if (segment.shmaddr)
            shmdt(segment.shmaddr);
        if (gc)
            XFreeGC(display, gc);
        if (display)
            XCloseDisplay(display);
    }
};

std::unique_ptr<ShmWindowImage> ShmWindowImage::create(const char* displayName, unsigned long window,
                                                       int width, int height) {
    if (width <= 0 || height <= 0)
        return nullptr;
    auto x = std::make_unique<X>();
    x->display = XOpenDisplay(displayName);
    if (!x->display)
        return nullptr;
    DisplayConnection::watch(x->display);
    if (!XShmQueryExtension(x->display))
        return nullptr;
    x->window = window;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x->display, x->window, &attributes) || !attributes.visual)
        return nullptr;
    const Visual* v = attributes.visual;
    if (v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff)
        return nullptr;
    x->image = XShmCreateImage(x->display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                               nullptr, &x->segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!x->image || x->image->bits_per_pixel != 32 || x->image->byte_order != LSBFirst)
        return nullptr;
    const size_t bytes = static_cast<size_t>(x->image->bytes_per_line) * static_cast<size_t>(height);
    x->segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (x->segment.shmid < 0)
        return nullptr;
    void* memory = shmat(x->segment.shmid, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(x->segment.shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    x->segment.shmaddr = x->image->data = static_cast<char*>(memory);
    x->segment.readOnly = True;
    gAttachFailed = false;
    XSync(x->display, False);
    auto previous = XSetErrorHandler(noteAttachError);
    x->attached = XShmAttach(x->display, &x->segment) != 0;
    XSync(x->display, False);
    XSetErrorHandler(previous);
    // Marked for removal now: it goes when both sides have let go, even if we never get to.
    shmctl(x->segment.shmid, IPC_RMID, nullptr);
    if (!x->attached || gAttachFailed) {
        x->attached = false;
        return nullptr;
    }
    x->gc = XCreateGC(x->display, x->window, 0, nullptr);
    if (!x->gc)
        return nullptr;
    x->completion = XShmGetEventBase(x->display) + ShmCompletion;
    std::unique_ptr<ShmWindowImage> image(new ShmWindowImage());
    image->stride_ = static_cast<size_t>(x->image->bytes_per_line);
    image->width_ = width;
    image->height_ = height;
    image->x_ = std::move(x);
    return image;
}

ShmWindowImage::~ShmWindowImage() {
    if (x_ && !broken_)
        waitForLastPut(); // the server may still be reading the segment
}

bool ShmWindowImage::waitForLastPut() {
    // With its server gone no answer comes, and Xlib's calls only fail.
    if (DisplayConnection::lost())
        broken_ = true;
    if (broken_)
        return false;
    XEvent event;
    while (putPending_) {
        // XNextEvent on a connection that dies under it reads an event that is not there: an
        // event is taken only once XPending has one queued, and the wait for the server's
        // answer is a poll of the connection, which its end wakes too.
        const int queued = XPending(x_->display);
        if (DisplayConnection::lost()) {
            broken_ = true;
            return false;
        }
        if (queued == 0) {
            pollfd connection{ConnectionNumber(x_->display), POLLIN, 0};
            if (::poll(&connection, 1, -1) < 0 && errno != EINTR) {
                broken_ = true;
                return false;
            }
            continue;
        }
        XNextEvent(x_->display, &event);
        if (event.type == x_->completion)
            putPending_ = false;
    }
    return true;
}

uint8_t* ShmWindowImage::pixels() {
    if (broken_ || !waitForLastPut())
        return nullptr;
    return reinterpret_cast<uint8_t*>(x_->image->data);
}

bool ShmWindowImage::put(const std::vector<PixelRect>& rects) {
    if (broken_ || DisplayConnection::lost())
        return false;
    std::vector<PixelRect> shown;
    for (const PixelRect& r : rects)
        if (const PixelRect c = r.intersection({0, 0, width_, height_}); !c.isEmpty())
            shown.push_back(c);
    for (size_t i = 0; i < shown.size(); ++i) {
        // The server answers the last put of the frame; it does them in order, so that answer
        // covers every one.
        const bool last = i + 1 == shown.size();
        const PixelRect& r = shown[i];
        XShmPutImage(x_->display, x_->window, x_->gc, x_->image, r.x, r.y, r.x, r.y, static_cast<unsigned>(r.w),
                     static_cast<unsigned>(r.h), last ? True : False);
    }
    putPending_ = putPending_ || !shown.empty();
    XFlush(x_->display);
    return true;
}

} // namespace plat::detail
