#pragma once
// GlApi: the OpenGL entry points that the renderer and the shader pipeline
// call the driver through, one slot per name in one fixed order. The list is
// the single source of that order; this header needs nothing but Khronos's.
#include <GL/glcorearb.h>

// X(name, pointer type), in table order. Every context of 4.3 or newer has
// the required ones.
#define ABL_GL_REQUIRED_ENTRY_POINTS(X) \
  X(glGetString, PFNGLGETSTRINGPROC) \
  X(glGetIntegerv, PFNGLGETINTEGERVPROC) \
  X(glGetError, PFNGLGETERRORPROC) \
  X(glEnable, PFNGLENABLEPROC) \
  X(glDisable, PFNGLDISABLEPROC) \
  X(glEnablei, PFNGLENABLEIPROC) \
  X(glDisablei, PFNGLDISABLEIPROC) \
  X(glViewport, PFNGLVIEWPORTPROC) \
  X(glViewportIndexedf, PFNGLVIEWPORTINDEXEDFPROC) \
  X(glScissor, PFNGLSCISSORPROC) \
  X(glScissorIndexed, PFNGLSCISSORINDEXEDPROC) \
  X(glDepthRangeIndexed, PFNGLDEPTHRANGEINDEXEDPROC) \
  X(glClear, PFNGLCLEARPROC) \
  X(glClearColor, PFNGLCLEARCOLORPROC) \
  X(glClearDepth, PFNGLCLEARDEPTHPROC) \
  X(glClearStencil, PFNGLCLEARSTENCILPROC) \
  X(glClearBufferfv, PFNGLCLEARBUFFERFVPROC) \
  X(glClearBufferiv, PFNGLCLEARBUFFERIVPROC) \
  X(glClearBufferuiv, PFNGLCLEARBUFFERUIVPROC) \
  X(glClearBufferfi, PFNGLCLEARBUFFERFIPROC) \
  X(glColorMaski, PFNGLCOLORMASKIPROC) \
  X(glColorMask, PFNGLCOLORMASKPROC) \
  X(glDepthMask, PFNGLDEPTHMASKPROC) \
  X(glStencilMaskSeparate, PFNGLSTENCILMASKSEPARATEPROC) \
  X(glDepthFunc, PFNGLDEPTHFUNCPROC) \
  X(glStencilFuncSeparate, PFNGLSTENCILFUNCSEPARATEPROC) \
  X(glStencilOpSeparate, PFNGLSTENCILOPSEPARATEPROC) \
  X(glBlendFuncSeparatei, PFNGLBLENDFUNCSEPARATEIPROC) \
  X(glBlendEquationSeparatei, PFNGLBLENDEQUATIONSEPARATEIPROC) \
  X(glBlendColor, PFNGLBLENDCOLORPROC) \
  X(glCullFace, PFNGLCULLFACEPROC) \
  X(glFrontFace, PFNGLFRONTFACEPROC) \
  X(glPolygonMode, PFNGLPOLYGONMODEPROC) \
  X(glPolygonOffset, PFNGLPOLYGONOFFSETPROC) \
  X(glLineWidth, PFNGLLINEWIDTHPROC) \
  X(glPointSize, PFNGLPOINTSIZEPROC) \
  X(glPrimitiveRestartIndex, PFNGLPRIMITIVERESTARTINDEXPROC) \
  X(glLogicOp, PFNGLLOGICOPPROC) \
  X(glGenTextures, PFNGLGENTEXTURESPROC) \
  X(glDeleteTextures, PFNGLDELETETEXTURESPROC) \
  X(glBindTexture, PFNGLBINDTEXTUREPROC) \
  X(glActiveTexture, PFNGLACTIVETEXTUREPROC) \
  X(glTexImage2D, PFNGLTEXIMAGE2DPROC) \
  X(glTexSubImage2D, PFNGLTEXSUBIMAGE2DPROC) \
  X(glTexSubImage3D, PFNGLTEXSUBIMAGE3DPROC) \
  X(glTexStorage2D, PFNGLTEXSTORAGE2DPROC) \
  X(glTexStorage3D, PFNGLTEXSTORAGE3DPROC) \
  X(glCompressedTexSubImage2D, PFNGLCOMPRESSEDTEXSUBIMAGE2DPROC) \
  X(glCompressedTexSubImage3D, PFNGLCOMPRESSEDTEXSUBIMAGE3DPROC) \
  X(glTexParameteri, PFNGLTEXPARAMETERIPROC) \
  X(glTexParameteriv, PFNGLTEXPARAMETERIVPROC) \
  X(glGetTexParameteriv, PFNGLGETTEXPARAMETERIVPROC) \
  X(glPixelStorei, PFNGLPIXELSTOREIPROC) \
  X(glGenSamplers, PFNGLGENSAMPLERSPROC) \
  X(glBindSampler, PFNGLBINDSAMPLERPROC) \
  X(glSamplerParameteri, PFNGLSAMPLERPARAMETERIPROC) \
  X(glSamplerParameterf, PFNGLSAMPLERPARAMETERFPROC) \
  X(glSamplerParameterfv, PFNGLSAMPLERPARAMETERFVPROC) \
  X(glGenBuffers, PFNGLGENBUFFERSPROC) \
  X(glDeleteBuffers, PFNGLDELETEBUFFERSPROC) \
  X(glBindBuffer, PFNGLBINDBUFFERPROC) \
  X(glBufferData, PFNGLBUFFERDATAPROC) \
  X(glBufferSubData, PFNGLBUFFERSUBDATAPROC) \
  X(glBindBufferRange, PFNGLBINDBUFFERRANGEPROC) \
  X(glBindBufferBase, PFNGLBINDBUFFERBASEPROC) \
  X(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC) \
  X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC) \
  X(glEnableVertexAttribArray, PFNGLENABLEVERTEXATTRIBARRAYPROC) \
  X(glDisableVertexAttribArray, PFNGLDISABLEVERTEXATTRIBARRAYPROC) \
  X(glVertexAttribPointer, PFNGLVERTEXATTRIBPOINTERPROC) \
  X(glVertexAttribIPointer, PFNGLVERTEXATTRIBIPOINTERPROC) \
  X(glVertexAttribDivisor, PFNGLVERTEXATTRIBDIVISORPROC) \
  X(glVertexAttrib4f, PFNGLVERTEXATTRIB4FPROC) \
  X(glDrawArraysInstancedBaseInstance, PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEPROC) \
  X(glDrawElementsInstancedBaseVertexBaseInstance, PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEPROC) \
  X(glDrawArrays, PFNGLDRAWARRAYSPROC) \
  X(glCreateShader, PFNGLCREATESHADERPROC) \
  X(glShaderSource, PFNGLSHADERSOURCEPROC) \
  X(glCompileShader, PFNGLCOMPILESHADERPROC) \
  X(glGetShaderiv, PFNGLGETSHADERIVPROC) \
  X(glGetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC) \
  X(glCreateProgram, PFNGLCREATEPROGRAMPROC) \
  X(glAttachShader, PFNGLATTACHSHADERPROC) \
  X(glLinkProgram, PFNGLLINKPROGRAMPROC) \
  X(glGetProgramiv, PFNGLGETPROGRAMIVPROC) \
  X(glGetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC) \
  X(glUseProgram, PFNGLUSEPROGRAMPROC) \
  X(glDeleteShader, PFNGLDELETESHADERPROC) \
  X(glGetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC) \
  X(glUniform1i, PFNGLUNIFORM1IPROC) \
  X(glUniform4fv, PFNGLUNIFORM4FVPROC) \
  X(glUniform1f, PFNGLUNIFORM1FPROC) \
  X(glUniform4iv, PFNGLUNIFORM4IVPROC) \
  X(glUniform1iv, PFNGLUNIFORM1IVPROC) \
  X(glGetUniformBlockIndex, PFNGLGETUNIFORMBLOCKINDEXPROC) \
  X(glUniformBlockBinding, PFNGLUNIFORMBLOCKBINDINGPROC) \
  X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC) \
  X(glDeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC) \
  X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC) \
  X(glFramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC) \
  X(glFramebufferTextureLayer, PFNGLFRAMEBUFFERTEXTURELAYERPROC) \
  X(glFramebufferTexture, PFNGLFRAMEBUFFERTEXTUREPROC) \
  X(glCheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC) \
  X(glDrawBuffers, PFNGLDRAWBUFFERSPROC) \
  X(glReadBuffer, PFNGLREADBUFFERPROC) \
  X(glBlitFramebuffer, PFNGLBLITFRAMEBUFFERPROC) \
  X(glReadPixels, PFNGLREADPIXELSPROC) \
  X(glFinish, PFNGLFINISHPROC) \
  X(glFlush, PFNGLFLUSHPROC) \
  X(glGetTexImage, PFNGLGETTEXIMAGEPROC) \
  X(glCopyImageSubData, PFNGLCOPYIMAGESUBDATAPROC) \
  X(glDispatchCompute, PFNGLDISPATCHCOMPUTEPROC) \
  X(glMemoryBarrier, PFNGLMEMORYBARRIERPROC) \
  X(glBindImageTexture, PFNGLBINDIMAGETEXTUREPROC) \
  X(glGetProgramResourceIndex, PFNGLGETPROGRAMRESOURCEINDEXPROC) \
  X(glShaderStorageBlockBinding, PFNGLSHADERSTORAGEBLOCKBINDINGPROC) \
  X(glDrawBuffer, PFNGLDRAWBUFFERPROC) \
  X(glTexParameterf, PFNGLTEXPARAMETERFPROC) \
  X(glGetBufferSubData, PFNGLGETBUFFERSUBDATAPROC) \
  X(glProvokingVertex, PFNGLPROVOKINGVERTEXPROC) \
  X(glSampleCoverage, PFNGLSAMPLECOVERAGEPROC) \
  X(glDeleteProgram, PFNGLDELETEPROGRAMPROC) \
  X(glCopyBufferSubData, PFNGLCOPYBUFFERSUBDATAPROC) \
  X(glProgramUniform4fv, PFNGLPROGRAMUNIFORM4FVPROC) \
  X(glIsEnabled, PFNGLISENABLEDPROC) \
  X(glGenerateMipmap, PFNGLGENERATEMIPMAPPROC)

#define ABL_GL_OPTIONAL_ENTRY_POINTS(X) \
  X(glClipControl, PFNGLCLIPCONTROLPROC) \
  X(glProgramBinary, PFNGLPROGRAMBINARYPROC) \
  X(glGetProgramBinary, PFNGLGETPROGRAMBINARYPROC) \
  X(glProgramParameteri, PFNGLPROGRAMPARAMETERIPROC)

#define ABL_GL_ENTRY_POINTS(X) ABL_GL_REQUIRED_ENTRY_POINTS(X) ABL_GL_OPTIONAL_ENTRY_POINTS(X)

// A null optional slot means the context lacks the feature: test before use.
struct GlApi {
#define ABL_GL_SLOT(name, type) type name;
  ABL_GL_ENTRY_POINTS(ABL_GL_SLOT)
#undef ABL_GL_SLOT
};

inline constexpr int gl_entry_point_count = 130;
inline constexpr int gl_required_entry_point_count = 126;
static_assert(sizeof(GlApi) == gl_entry_point_count * sizeof(void*));

// The names in table order.
extern const char* const gl_entry_point_names[gl_entry_point_count];

// The process's table, filled once by the thread that owns the main context.
extern GlApi gl_api;

// Name to entry point; may answer non-null for names the driver lacks.
using GlProcLookup = void* (*)(const char* name);

// Fills every slot from `lookup` with the context that holds them current:
// glClipControl only with 4.5 or GL_ARB_clip_control, the program-binary trio
// only with 4.1 or GL_ARB_get_program_binary, since the lookup cannot tell.
// 1 when every required slot got an entry point, else 0.
int gl_load_entry_points(GlProcLookup lookup, GlApi& table = gl_api);

// The functions a context may lack: the first version with them in core
// (0: none) and the extension that gives them otherwise (null: none).
struct GlOptionalFunction {
  const char* name;
  int version;  // major * 10 + minor
  const char* extension;
};
extern const GlOptionalFunction gl_optional_functions[];
extern const int gl_optional_function_count;

// What the current context offers, read through `lookup`: its version and,
// by row of gl_optional_functions, whether it lists that row's extension.
struct GlContextInfo {
  int version = 0;
  bool listed[64] = {};
};
GlContextInfo gl_context_info(GlProcLookup lookup);
// False only for a function of the list above the context has neither by
// version nor by extension.
bool gl_context_has(const GlContextInfo& info, const char* name);
bool gl_is_optional_function(const char* name);

// The slots in table order, as plain pointers.
void gl_entry_point_slots(const GlApi& table, void* out[gl_entry_point_count]);
