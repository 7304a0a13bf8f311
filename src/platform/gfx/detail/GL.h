#pragma once
// Private to the graphics library: the OpenGL ES 1.1 headers and the extension entry points,
// loaded once a context exists. Never include this from a public header.
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <cstdint>

namespace plat::gl {

struct Extensions {
    PFNGLGENFRAMEBUFFERSOESPROC genFramebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSOESPROC deleteFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFEROESPROC bindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DOESPROC framebufferTexture2D = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFEROESPROC framebufferRenderbuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSOESPROC checkFramebufferStatus = nullptr;
    PFNGLGENRENDERBUFFERSOESPROC genRenderbuffers = nullptr;
    PFNGLDELETERENDERBUFFERSOESPROC deleteRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFEROESPROC bindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEOESPROC renderbufferStorage = nullptr;
    bool rgba8Renderbuffer = false; // GL_OES_rgb8_rgba8
    bool npotTextures = false;      // GL_OES_texture_npot: any size, clamped to the edge
};

using ProcLoader = void* (*)(const char* name);
// Loads the entry points through `loader`; false when framebuffer objects are missing.
bool loadExtensions(ProcLoader loader);
const Extensions& ext();

// The live context: textures made in an earlier one are not deleted through the current one.
uint64_t contextGeneration(); // 0 while no context is live
void setContextGeneration(uint64_t generation);

} // namespace plat::gl
