#pragma once
// Whether a hit test is looking for the view a touch begins on. The window sets it around that
// look-up only; a view that remembers being touched checks it, for the same look-up also serves
// the scroll wheel, which is no touch. Main thread (kept per thread).
namespace plat::ui {

class PressHitTest {
public:
    PressHitTest();
    ~PressHitTest();
    PressHitTest(const PressHitTest&) = delete;
    PressHitTest& operator=(const PressHitTest&) = delete;

    static bool active();

private:
    bool saved_;
};

} // namespace plat::ui
