/*
 * Draws a player's newest frame scaled into a view. The player's frame callback only marks the
 * view for redraw; draw then fetches the frame, uploads it if its serial is new and paints it
 * where videoRect puts it.
 */
#include "platform/media/PlayerView.h"

#include <algorithm>

#include "platform/gfx/Canvas.h"

namespace plat::media {

PlayerView::PlayerView(const Rect& frame) : View(frame) {
    setUserInteractionEnabled(false);
}

// The player is shared and may outlive the view, while its callback holds a bare this.
PlayerView::~PlayerView() {
    if (player_)
        player_->setFrameCallback(nullptr);
}

void PlayerView::setPlayer(std::shared_ptr<VideoPlayer> player) {
    if (player_)
        player_->setFrameCallback(nullptr);
    player_ = std::move(player);
    // Each player counts serials from 1, so without this reset a new player's frame could match
    // the old number and never be uploaded.
    uploaded_ = 0;
    if (player_) {
        // The view owns the player, so the callback cannot outlive it.
        player_->setFrameCallback([this] { setNeedsDisplay(); });
    }
    setNeedsDisplay();
}

Rect PlayerView::videoRect() const {
    if (!player_)
        return {};
    const VideoPlayer::Frame f = player_->currentFrame();
    const Rect b = bounds();
    if (f.serial == 0 || f.width <= 0 || f.height <= 0 || b.size.width <= 0 || b.size.height <= 0)
        return {};
    // The smaller ratio fits both sides: 1920x1080 in 400x300 gives min(0.208, 0.278), so 400x225
    // placed 37.5 down.
    const double scale = std::min(b.size.width / f.width, b.size.height / f.height);
    const double w = f.width * scale, h = f.height * scale;
    return {b.origin.x + (b.size.width - w) / 2, b.origin.y + (b.size.height - h) / 2, w, h};
}

void PlayerView::draw(Canvas& canvas, const Rect& bounds) {
    View::draw(canvas, bounds);
    if (!player_)
        return;
    const VideoPlayer::Frame f = player_->currentFrame();
    if (f.serial == 0 || !f.pixels)
        return;
    if (f.serial != uploaded_ || !texture_.isValid()) {
        texture_.uploadRGBA(f.pixels->data(), f.width, f.height, static_cast<size_t>(f.width) * 4);
        uploaded_ = f.serial;
    }
    const Rect dest = videoRect();
    if (dest.size.width > 0)
        canvas.drawTexture(texture_, Rect{0, 0, texture_.contentSize().width, texture_.contentSize().height},
                           dest);
}

} // namespace plat::media
