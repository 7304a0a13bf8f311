/*
 * Hands each frame on to the active camera. Cameras and their types sit in two lists sharing one
 * index, and both getters check that index, so an empty manager does nothing.
 */
#include "game/CameraManager.h"

#include "game/FixedCamera.h"

namespace game {

CameraManager::CameraManager() = default;
CameraManager::~CameraManager() = default;

void CameraManager::exitFrame() {
    if (FixedCamera* camera = getActiveCamera())
        camera->enterFrame();
}

void CameraManager::addCameraType(int type, std::shared_ptr<FixedCamera> camera) {
    // Both pushes belong together: a type must keep its camera's index.
    pCameraScriptList.push_back(std::move(camera));
    pCameraNameList.push_back(type);
}

FixedCamera* CameraManager::getActiveCamera() const {
    if (pActiveCamera < 0 || static_cast<size_t>(pActiveCamera) >= pCameraScriptList.size())
        return nullptr;
    return pCameraScriptList[static_cast<size_t>(pActiveCamera)].get();
}

int CameraManager::getActiveCameraName() const {
    if (pActiveCamera < 0 || static_cast<size_t>(pActiveCamera) >= pCameraNameList.size())
        return 0;
    return pCameraNameList[static_cast<size_t>(pActiveCamera)];
}

} // namespace game
