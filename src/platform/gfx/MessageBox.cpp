/*
 * Draws a message with its button into a memory picture and runs a small modal SDL loop around it.
 * drawMessageBox measures the wrapped text, sizes the picture to it and paints with cairo and
 * pango, needing no window. showMessageBox copies those pixels to a streaming texture, tests
 * clicks against the button rectangle stored with them, and has the picture drawn again when the
 * button's look changes. It blocks its caller until the box is dismissed, then releases what it
 * made.
 */
#include "platform/gfx/MessageBox.h"

#include <SDL.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>

#include "platform/gfx/RoundedRect.h"

namespace plat {

namespace {

constexpr int kWidth = 440;
constexpr int kMargin = 24;
constexpr int kButtonWidth = 96, kButtonHeight = 34;
constexpr const char* kFont = "DejaVu Sans 11";
constexpr const char* kButtonTitle = "OK";

// One deleter for the four handle kinds: the overload follows the pointer type. Pango layouts are
// GObjects, so theirs drops a reference.
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(PangoLayout* l) const { g_object_unref(l); }
    void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};
template <typename T> using Owned = std::unique_ptr<T, CairoDeleter>;

// The width comes in pixels and is scaled to Pango's units. Lines break between words, and inside
// a word only when it is too long for a line. The font description can go on return because the
// layout keeps its own copy.
Owned<PangoLayout> layoutText(cairo_t* cr, const std::string& text, int width, bool centred) {
    Owned<PangoLayout> layout(pango_cairo_create_layout(cr));
    Owned<PangoFontDescription> font(pango_font_description_from_string(kFont));
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_width(layout.get(), width * PANGO_SCALE);
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout.get(), centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    return layout;
}

} // namespace

MessageBoxPicture drawMessageBox(const std::string& message, bool buttonPressed) {
    // The text's height decides the box's: measured on a scratch surface first.
    int textHeight = 0;
    {
        Owned<cairo_surface_t> scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        Owned<cairo_t> cr(cairo_create(scratch.get()));
        // Same font and width as the final drawing, 440 - 2 * 24 = 392 pixels, so the measured
        // height holds for it.
        Owned<PangoLayout> layout = layoutText(cr.get(), message, kWidth - 2 * kMargin, false);
        int w = 0;
        pango_layout_get_pixel_size(layout.get(), &w, &textHeight);
    }
    MessageBoxPicture picture;
    picture.width = kWidth;
    // Text 40 pixels high gives 24 + 40 + 24 + 34 + 24 = 146; the button then starts at 146 - 24 -
    // 34 = 88, one margin below the text.
    picture.height = kMargin + textHeight + kMargin + kButtonHeight + kMargin;
    picture.buttonWidth = kButtonWidth;
    picture.buttonHeight = kButtonHeight;
    picture.buttonX = kWidth - kMargin - kButtonWidth;
    picture.buttonY = picture.height - kMargin - kButtonHeight;
    // Sized before the surface is made, because cairo draws straight into this buffer; resizing it
    // later would leave the surface with a dangling pointer.
    picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, 0);

    Owned<cairo_surface_t> surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(picture.pixels.data()), CAIRO_FORMAT_ARGB32, picture.width,
        picture.height, picture.width * 4));
    Owned<cairo_t> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 0.96, 0.96, 0.95);
    cairo_paint(cr.get());

    Owned<PangoLayout> text = layoutText(cr.get(), message, kWidth - 2 * kMargin, false);
    cairo_set_source_rgb(cr.get(), 0.12, 0.12, 0.12);
    cairo_move_to(cr.get(), kMargin, kMargin);
    pango_cairo_show_layout(cr.get(), text.get());

    // The half-pixel inset keeps the one-pixel outline sharp: its sides at 320.5 and 415.5 fill
    // exactly columns 320 and 415.
    addRoundedRect(cr.get(), picture.buttonX + 0.5, picture.buttonY + 0.5, kButtonWidth - 1, kButtonHeight - 1, 6);
    const double shade = buttonPressed ? 0.16 : 0.24;
    cairo_set_source_rgb(cr.get(), shade, shade + 0.24, shade + 0.6);
    cairo_fill_preserve(cr.get());
    cairo_set_source_rgb(cr.get(), 0.1, 0.25, 0.55);
    cairo_set_line_width(cr.get(), 1);
    cairo_stroke(cr.get());

    Owned<PangoLayout> label = layoutText(cr.get(), kButtonTitle, kButtonWidth, true);
    int labelWidth = 0, labelHeight = 0;
    pango_layout_get_pixel_size(label.get(), &labelWidth, &labelHeight);
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    // Pango centres the label across the button; only the height is left to do: 18 pixels of text
    // start (34 - 18) / 2 = 8 down.
    cairo_move_to(cr.get(), picture.buttonX, picture.buttonY + (kButtonHeight - labelHeight) / 2.0);
    pango_cairo_show_layout(cr.get(), label.get());
    cairo_surface_flush(surface.get());
    return picture;
}

bool showMessageBox(const std::string& title, const std::string& message) {
    // Video is shut down at the end only if it was started here, so a game already using it keeps
    // it.
    const bool hadVideo = SDL_WasInit(SDL_INIT_VIDEO) != 0;
    if (!hadVideo && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return false;
    MessageBoxPicture picture = drawMessageBox(message);
    SDL_Window* window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          picture.width, picture.height, SDL_WINDOW_SHOWN);
    // Each step is tried only if the one before succeeded, so a non-null texture proves all three;
    // otherwise the loop is skipped and the cleanup frees what exists.
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    SDL_Texture* texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                                        SDL_TEXTUREACCESS_STREAMING, picture.width,
                                                        picture.height)
                                    : nullptr;
    const bool shown = texture != nullptr;
    bool pressed = false, done = !shown;
    // Captures picture by reference, so it sends the latest drawing. Cairo's ARGB32 and SDL's
    // ARGB8888 are both native 32-bit words, so the pixels need no conversion.
    auto present = [&] {
        SDL_UpdateTexture(texture, nullptr, picture.pixels.data(), picture.width * 4);
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
    };
    if (shown) {
        SDL_RaiseWindow(window);
        present();
    }
    const Uint32 id = window ? SDL_GetWindowID(window) : 0;
    while (!done) {
        SDL_Event e;
        if (SDL_WaitEvent(&e) == 0)
            break;
        bool redraw = false;
        switch (e.type) {
        case SDL_QUIT:
            done = true;
            break;
        case SDL_WINDOWEVENT:
            if (e.window.windowID != id)
                break;
            if (e.window.event == SDL_WINDOWEVENT_CLOSE)
                done = true;
            else if (e.window.event == SDL_WINDOWEVENT_EXPOSED)
                redraw = true;
            break;
        case SDL_KEYDOWN:
            if (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER ||
                e.key.keysym.sym == SDLK_ESCAPE || e.key.keysym.sym == SDLK_SPACE)
                done = true;
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (e.button.windowID == id && picture.buttonContains(e.button.x, e.button.y)) {
                pressed = true;
                // The same message gives the same size, so the new picture still fits the texture.
                picture = drawMessageBox(message, true);
                redraw = true;
            }
            break;
        case SDL_MOUSEBUTTONUP:
            // The release closes the box only on the button; let go elsewhere, the press is
            // cancelled and the lighter button comes back.
            if (e.button.windowID == id && pressed) {
                if (picture.buttonContains(e.button.x, e.button.y))
                    done = true;
                pressed = false;
                picture = drawMessageBox(message, false);
                redraw = true;
            }
            break;
        default:
            break;
        }
        if (redraw && !done)
            present();
    }
    if (texture)
        SDL_DestroyTexture(texture);
    if (renderer)
        SDL_DestroyRenderer(renderer);
    if (window)
        SDL_DestroyWindow(window);
    if (!hadVideo)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return shown;
}

} // namespace plat
