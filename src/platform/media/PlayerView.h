#pragma once
// A view that shows a video player's current frame, fitted inside its bounds with its aspect
// kept (black bars where the shapes differ are left clear). The frame is uploaded into the view's
// own texture when it changes. Main thread only.
#include <memory>

#include "platform/gfx/Texture.h"
#include "platform/media/VideoPlayer.h"
#include "platform/ui/View.h"

namespace plat::media {

class PlayerView : public plat::ui::View {
public:
    explicit PlayerView(const Rect& frame = {});
    ~PlayerView() override;

    const std::shared_ptr<VideoPlayer>& player() const { return player_; }
    // Takes over the player's frame callback.
    void setPlayer(std::shared_ptr<VideoPlayer> player);
    // Where the frame is drawn, in bounds coordinates (empty without a frame).
    Rect videoRect() const;
    uint64_t drawnSerial() const { return uploaded_; }

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    std::shared_ptr<VideoPlayer> player_;
    Texture texture_;
    uint64_t uploaded_ = 0;
};

} // namespace plat::media
