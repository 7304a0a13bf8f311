#pragma once
// Private to the view layer: the running view animations. Blocks are opened and committed
// through View's static calls; each animated property of a view holds at most one track, which
// says where its drawn value started and which block moves it.
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/ui/View.h"

namespace plat::ui {

struct AnimationBlock {
    std::string id;
    long context = 0;
    double duration = 0.2;
    double delay = 0;
    AnimationCurve curve = AnimationCurve::EaseInOut;
    bool fromCurrentState = false;
    View::AnimationDidStop didStop;

    struct Change {
        std::weak_ptr<View> view;
        const View* raw = nullptr;
        unsigned property = 0;
        Presentation from;
    };
    std::vector<Change> changes;

    double start = 0; // when the drawn values begin to move
    int liveTracks = 0;
    bool finished = true;
    bool started = false;
    bool stopped = false;
    RunLoop::Id timer = 0;
};

struct View::Track {
    std::shared_ptr<AnimationBlock> block;
    Presentation from; // only the animated property's field is meaningful
};

class Animator {
public:
    static Animator& shared();

    void begin(const std::string& id, long context);
    void commit();
    AnimationBlock* open() { return open_.empty() ? nullptr : open_.back().get(); }
    size_t runningBlocks() const { return running_; }

    // Called by a view before it changes the model value of `property`.
    void willChange(View& view, unsigned property);
    void viewDestroyed(View& view);

    static double progress(const AnimationBlock& block, double now); // eased, 0..1

private:
    void start(const std::shared_ptr<AnimationBlock>& block);
    void finish(const std::shared_ptr<AnimationBlock>& block);
    void overtake(View& view, unsigned property);
    void stop(const std::shared_ptr<AnimationBlock>& block, bool later);

    std::vector<std::shared_ptr<AnimationBlock>> open_;
    std::vector<std::shared_ptr<AnimationBlock>> waiting_; // nested blocks, started with the outermost
    size_t running_ = 0;
};

} // namespace plat::ui
