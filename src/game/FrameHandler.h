#pragma once
// An object of the match's frame-event model. `startMovie` runs once, `enterFrame` and
// `exitFrame` every tick, `stopMovie` at the end. A handler says which events it answers, and
// the dispatchers put it in those lists only.
namespace game {

class FrameHandler {
public:
    enum Event : unsigned {
        StartMovie = 1u << 0,
        StopMovie = 1u << 1,
        EnterFrame = 1u << 2,
        ExitFrame = 1u << 3,
    };

    virtual ~FrameHandler() = default;

    virtual unsigned handledEvents() const = 0; // a mask of Event
    virtual void startMovie() {}
    virtual void stopMovie() {}
    virtual void enterFrame() {}
    virtual void exitFrame() {}

    // Sends one event; both dispatchers (Main and Game) deliver through this.
    void handle(Event event) {
        switch (event) {
        case StartMovie:
            startMovie();
            break;
        case StopMovie:
            stopMovie();
            break;
        case EnterFrame:
            enterFrame();
            break;
        case ExitFrame:
            exitFrame();
            break;
        }
    }
};

} // namespace game
