/*
 * Holds the framebuffer entry points and the number of the live GL context for the rest of the
 * graphics code. Both are plain globals without locking, so they belong to the thread that owns
 * the context. loadExtensions must run with a context current, since it asks GL for its extension
 * string.
 */
#include "platform/gfx/detail/GL.h"

#include <cstring>

namespace plat::gl {
namespace {
Extensions gExt;
uint64_t gGeneration = 0;
} // namespace

bool loadExtensions(ProcLoader loader) {
    // Filled as a local copy and stored only once complete, so a failed load leaves the earlier
    // table in place.
    Extensions e;
    e.genFramebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSOESPROC>(loader("glGenFramebuffersOES"));
    e.deleteFramebuffers =
        reinterpret_cast<PFNGLDELETEFRAMEBUFFERSOESPROC>(loader("glDeleteFramebuffersOES"));
    e.bindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFEROESPROC>(loader("glBindFramebufferOES"));
    e.framebufferTexture2D =
        reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DOESPROC>(loader("glFramebufferTexture2DOES"));
    e.framebufferRenderbuffer =
        reinterpret_cast<PFNGLFRAMEBUFFERRENDERBUFFEROESPROC>(loader("glFramebufferRenderbufferOES"));
    e.checkFramebufferStatus =
        reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSOESPROC>(loader("glCheckFramebufferStatusOES"));
    e.genRenderbuffers = reinterpret_cast<PFNGLGENRENDERBUFFERSOESPROC>(loader("glGenRenderbuffersOES"));
    e.deleteRenderbuffers =
        reinterpret_cast<PFNGLDELETERENDERBUFFERSOESPROC>(loader("glDeleteRenderbuffersOES"));
    e.bindRenderbuffer = reinterpret_cast<PFNGLBINDRENDERBUFFEROESPROC>(loader("glBindRenderbufferOES"));
    e.renderbufferStorage =
        reinterpret_cast<PFNGLRENDERBUFFERSTORAGEOESPROC>(loader("glRenderbufferStorageOES"));
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // glGetString gives null when no context is current.
    if (!extensions || !std::strstr(extensions, "GL_OES_framebuffer_object"))
        return false;
    // Optional features: their absence does not fail the load.
    e.rgba8Renderbuffer = std::strstr(extensions, "GL_OES_rgb8_rgba8") != nullptr;
    e.npotTextures = std::strstr(extensions, "GL_OES_texture_npot") != nullptr;
    if (!e.genFramebuffers || !e.deleteFramebuffers || !e.bindFramebuffer || !e.framebufferTexture2D ||
        !e.framebufferRenderbuffer || !e.checkFramebufferStatus || !e.genRenderbuffers ||
        !e.deleteRenderbuffers || !e.bindRenderbuffer || !e.renderbufferStorage)
        return false;
    gExt = e;
    return true;
}

const Extensions& ext() {
    return gExt;
}
uint64_t contextGeneration() {
    return gGeneration;
}
// Texture compares generations for equality, so each new context needs a number no earlier one
// had.
void setContextGeneration(uint64_t generation) {
    gGeneration = generation;
}

} // namespace plat::gl
