#pragma once
// The match's cameras by type. The match makes exactly one camera, of type 0, which stays the
// active one: activating another type changes nothing. Main thread only.
#include <memory>
#include <vector>

#include "game/FrameHandler.h"
#include "game/MatchParts.h"

namespace game {

class FixedCamera;

class CameraManager : public CameraControl, public FrameHandler {
public:
    CameraManager();
    ~CameraManager() override;

    unsigned handledEvents() const override { return ExitFrame; }
    void exitFrame() override; // the active camera's frame

    void addCameraType(int type, std::shared_ptr<FixedCamera> camera);
    void activateCamera(int /*type*/) override {}
    FixedCamera* getActiveCamera() const;
    int getActiveCameraName() const override;

private:
    int pActiveCamera = 0;
    std::vector<int> pCameraNameList;
    std::vector<std::shared_ptr<FixedCamera>> pCameraScriptList;
};

} // namespace game
