#pragma once
// The queue entry table: one row per GL function the queue serves, made
// from the lists below. Kinds: plain (records its arguments), wait (runs on
// the GL thread while the caller waits), copy (records the client memory the
// driver reads as well) and state (keeps producer-side state); the last two
// are written by hand in glq_table.cpp.
#include <GL/glcorearb.h>

#include "host/types.h"

// X(name, pointer type, kind): rows with the same-named GlApi slot.
#define ABL_GLQ_API_ROWS(X) \
  X(glGetString, PFNGLGETSTRINGPROC, wait) \
  X(glGetIntegerv, PFNGLGETINTEGERVPROC, state) \
  X(glGetError, PFNGLGETERRORPROC, wait) \
  X(glEnable, PFNGLENABLEPROC, state) \
  X(glDisable, PFNGLDISABLEPROC, state) \
  X(glEnablei, PFNGLENABLEIPROC, state) \
  X(glDisablei, PFNGLDISABLEIPROC, state) \
  X(glViewport, PFNGLVIEWPORTPROC, plain) \
  X(glViewportIndexedf, PFNGLVIEWPORTINDEXEDFPROC, plain) \
  X(glScissor, PFNGLSCISSORPROC, plain) \
  X(glScissorIndexed, PFNGLSCISSORINDEXEDPROC, plain) \
  X(glDepthRangeIndexed, PFNGLDEPTHRANGEINDEXEDPROC, plain) \
  X(glClear, PFNGLCLEARPROC, plain) \
  X(glClearColor, PFNGLCLEARCOLORPROC, plain) \
  X(glClearDepth, PFNGLCLEARDEPTHPROC, plain) \
  X(glClearStencil, PFNGLCLEARSTENCILPROC, plain) \
  X(glClearBufferfv, PFNGLCLEARBUFFERFVPROC, copy) \
  X(glClearBufferiv, PFNGLCLEARBUFFERIVPROC, copy) \
  X(glClearBufferuiv, PFNGLCLEARBUFFERUIVPROC, copy) \
  X(glClearBufferfi, PFNGLCLEARBUFFERFIPROC, plain) \
  X(glColorMaski, PFNGLCOLORMASKIPROC, state) \
  X(glColorMask, PFNGLCOLORMASKPROC, state) \
  X(glDepthMask, PFNGLDEPTHMASKPROC, plain) \
  X(glStencilMaskSeparate, PFNGLSTENCILMASKSEPARATEPROC, plain) \
  X(glDepthFunc, PFNGLDEPTHFUNCPROC, plain) \
  X(glStencilFuncSeparate, PFNGLSTENCILFUNCSEPARATEPROC, plain) \
  X(glStencilOpSeparate, PFNGLSTENCILOPSEPARATEPROC, plain) \
  X(glBlendFuncSeparatei, PFNGLBLENDFUNCSEPARATEIPROC, plain) \
  X(glBlendEquationSeparatei, PFNGLBLENDEQUATIONSEPARATEIPROC, plain) \
  X(glBlendColor, PFNGLBLENDCOLORPROC, plain) \
  X(glCullFace, PFNGLCULLFACEPROC, plain) \
  X(glFrontFace, PFNGLFRONTFACEPROC, plain) \
  X(glPolygonMode, PFNGLPOLYGONMODEPROC, plain) \
  X(glPolygonOffset, PFNGLPOLYGONOFFSETPROC, plain) \
  X(glLineWidth, PFNGLLINEWIDTHPROC, plain) \
  X(glPointSize, PFNGLPOINTSIZEPROC, plain) \
  X(glPrimitiveRestartIndex, PFNGLPRIMITIVERESTARTINDEXPROC, plain) \
  X(glLogicOp, PFNGLLOGICOPPROC, plain) \
  X(glGenTextures, PFNGLGENTEXTURESPROC, state) \
  X(glDeleteTextures, PFNGLDELETETEXTURESPROC, copy) \
  X(glBindTexture, PFNGLBINDTEXTUREPROC, plain) \
  X(glActiveTexture, PFNGLACTIVETEXTUREPROC, plain) \
  X(glTexImage2D, PFNGLTEXIMAGE2DPROC, copy) \
  X(glTexSubImage2D, PFNGLTEXSUBIMAGE2DPROC, copy) \
  X(glTexSubImage3D, PFNGLTEXSUBIMAGE3DPROC, copy) \
  X(glTexStorage2D, PFNGLTEXSTORAGE2DPROC, plain) \
  X(glTexStorage3D, PFNGLTEXSTORAGE3DPROC, plain) \
  X(glCompressedTexSubImage2D, PFNGLCOMPRESSEDTEXSUBIMAGE2DPROC, copy) \
  X(glCompressedTexSubImage3D, PFNGLCOMPRESSEDTEXSUBIMAGE3DPROC, copy) \
  X(glTexParameteri, PFNGLTEXPARAMETERIPROC, plain) \
  X(glTexParameteriv, PFNGLTEXPARAMETERIVPROC, copy) \
  X(glPixelStorei, PFNGLPIXELSTOREIPROC, state) \
  X(glGenSamplers, PFNGLGENSAMPLERSPROC, state) \
  X(glBindSampler, PFNGLBINDSAMPLERPROC, plain) \
  X(glSamplerParameteri, PFNGLSAMPLERPARAMETERIPROC, plain) \
  X(glSamplerParameterf, PFNGLSAMPLERPARAMETERFPROC, plain) \
  X(glSamplerParameterfv, PFNGLSAMPLERPARAMETERFVPROC, copy) \
  X(glGenBuffers, PFNGLGENBUFFERSPROC, state) \
  X(glDeleteBuffers, PFNGLDELETEBUFFERSPROC, copy) \
  X(glBindBuffer, PFNGLBINDBUFFERPROC, state) \
  X(glBufferData, PFNGLBUFFERDATAPROC, copy) \
  X(glBufferSubData, PFNGLBUFFERSUBDATAPROC, copy) \
  X(glBindBufferRange, PFNGLBINDBUFFERRANGEPROC, plain) \
  X(glBindBufferBase, PFNGLBINDBUFFERBASEPROC, plain) \
  X(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC, state) \
  X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC, plain) \
  X(glEnableVertexAttribArray, PFNGLENABLEVERTEXATTRIBARRAYPROC, plain) \
  X(glDisableVertexAttribArray, PFNGLDISABLEVERTEXATTRIBARRAYPROC, plain) \
  X(glVertexAttribPointer, PFNGLVERTEXATTRIBPOINTERPROC, plain) \
  X(glVertexAttribIPointer, PFNGLVERTEXATTRIBIPOINTERPROC, plain) \
  X(glVertexAttribDivisor, PFNGLVERTEXATTRIBDIVISORPROC, plain) \
  X(glVertexAttrib4f, PFNGLVERTEXATTRIB4FPROC, plain) \
  X(glDrawArraysInstancedBaseInstance, PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEPROC, plain) \
  X(glDrawElementsInstancedBaseVertexBaseInstance, PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEPROC, plain) \
  X(glDrawArrays, PFNGLDRAWARRAYSPROC, plain) \
  X(glCreateShader, PFNGLCREATESHADERPROC, wait) \
  X(glShaderSource, PFNGLSHADERSOURCEPROC, wait) \
  X(glCompileShader, PFNGLCOMPILESHADERPROC, plain) \
  X(glGetShaderiv, PFNGLGETSHADERIVPROC, wait) \
  X(glGetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC, wait) \
  X(glCreateProgram, PFNGLCREATEPROGRAMPROC, wait) \
  X(glAttachShader, PFNGLATTACHSHADERPROC, plain) \
  X(glLinkProgram, PFNGLLINKPROGRAMPROC, plain) \
  X(glGetProgramiv, PFNGLGETPROGRAMIVPROC, wait) \
  X(glGetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC, wait) \
  X(glUseProgram, PFNGLUSEPROGRAMPROC, plain) \
  X(glDeleteShader, PFNGLDELETESHADERPROC, plain) \
  X(glGetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC, wait) \
  X(glUniform1i, PFNGLUNIFORM1IPROC, plain) \
  X(glUniform4fv, PFNGLUNIFORM4FVPROC, copy) \
  X(glUniform1f, PFNGLUNIFORM1FPROC, plain) \
  X(glUniform4iv, PFNGLUNIFORM4IVPROC, copy) \
  X(glUniform1iv, PFNGLUNIFORM1IVPROC, copy) \
  X(glGetUniformBlockIndex, PFNGLGETUNIFORMBLOCKINDEXPROC, wait) \
  X(glUniformBlockBinding, PFNGLUNIFORMBLOCKBINDINGPROC, plain) \
  X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC, state) \
  X(glDeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC, copy) \
  X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC, plain) \
  X(glFramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC, plain) \
  X(glFramebufferTextureLayer, PFNGLFRAMEBUFFERTEXTURELAYERPROC, plain) \
  X(glFramebufferTexture, PFNGLFRAMEBUFFERTEXTUREPROC, plain) \
  X(glCheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC, wait) \
  X(glDrawBuffers, PFNGLDRAWBUFFERSPROC, copy) \
  X(glReadBuffer, PFNGLREADBUFFERPROC, plain) \
  X(glBlitFramebuffer, PFNGLBLITFRAMEBUFFERPROC, plain) \
  X(glReadPixels, PFNGLREADPIXELSPROC, state) \
  X(glFinish, PFNGLFINISHPROC, wait) \
  X(glFlush, PFNGLFLUSHPROC, plain) \
  X(glGetTexImage, PFNGLGETTEXIMAGEPROC, state) \
  X(glCopyImageSubData, PFNGLCOPYIMAGESUBDATAPROC, plain) \
  X(glDispatchCompute, PFNGLDISPATCHCOMPUTEPROC, plain) \
  X(glMemoryBarrier, PFNGLMEMORYBARRIERPROC, plain) \
  X(glBindImageTexture, PFNGLBINDIMAGETEXTUREPROC, plain) \
  X(glGetProgramResourceIndex, PFNGLGETPROGRAMRESOURCEINDEXPROC, wait) \
  X(glShaderStorageBlockBinding, PFNGLSHADERSTORAGEBLOCKBINDINGPROC, plain) \
  X(glDrawBuffer, PFNGLDRAWBUFFERPROC, plain) \
  X(glTexParameterf, PFNGLTEXPARAMETERFPROC, plain) \
  X(glGetBufferSubData, PFNGLGETBUFFERSUBDATAPROC, wait) \
  X(glProvokingVertex, PFNGLPROVOKINGVERTEXPROC, plain) \
  X(glSampleCoverage, PFNGLSAMPLECOVERAGEPROC, plain) \
  X(glDeleteProgram, PFNGLDELETEPROGRAMPROC, plain) \
  X(glCopyBufferSubData, PFNGLCOPYBUFFERSUBDATAPROC, plain) \
  X(glProgramUniform4fv, PFNGLPROGRAMUNIFORM4FVPROC, copy) \
  X(glIsEnabled, PFNGLISENABLEDPROC, state) \
  X(glGenerateMipmap, PFNGLGENERATEMIPMAPPROC, plain) \
  X(glClipControl, PFNGLCLIPCONTROLPROC, plain) \
  X(glProgramBinary, PFNGLPROGRAMBINARYPROC, copy) \
  X(glGetProgramBinary, PFNGLGETPROGRAMBINARYPROC, wait) \
  X(glProgramParameteri, PFNGLPROGRAMPARAMETERIPROC, plain)

// Rows reached by name only (glq_get_proc_address).
#define ABL_GLQ_NAMED_ROWS(X) \
  X(glBindProgramPipeline, PFNGLBINDPROGRAMPIPELINEPROC, plain) \
  X(glBindSamplers, PFNGLBINDSAMPLERSPROC, copy) \
  X(glBindTextures, PFNGLBINDTEXTURESPROC, copy) \
  X(glBufferStorage, PFNGLBUFFERSTORAGEPROC, copy) \
  X(glClearTexImage, PFNGLCLEARTEXIMAGEPROC, copy) \
  X(glClientWaitSync, PFNGLCLIENTWAITSYNCPROC, state) \
  X(glDebugMessageCallback, PFNGLDEBUGMESSAGECALLBACKPROC, wait) \
  X(glDeleteSync, PFNGLDELETESYNCPROC, state) \
  X(glFenceSync, PFNGLFENCESYNCPROC, state) \
  X(glGenProgramPipelines, PFNGLGENPROGRAMPIPELINESPROC, wait) \
  X(glGetStringi, PFNGLGETSTRINGIPROC, wait) \
  X(glMapBufferRange, PFNGLMAPBUFFERRANGEPROC, wait) \
  X(glMaxShaderCompilerThreadsARB, PFNGLMAXSHADERCOMPILERTHREADSARBPROC, plain) \
  X(glMaxShaderCompilerThreadsKHR, PFNGLMAXSHADERCOMPILERTHREADSKHRPROC, plain) \
  X(glTextureView, PFNGLTEXTUREVIEWPROC, plain) \
  X(glGetnTexImage, PFNGLGETNTEXIMAGEPROC, wait) \
  X(glUnmapBuffer, PFNGLUNMAPBUFFERPROC, wait) \
  X(glUseProgramStages, PFNGLUSEPROGRAMSTAGESPROC, plain) \
  X(glGenQueries, PFNGLGENQUERIESPROC, wait) \
  X(glBeginQuery, PFNGLBEGINQUERYPROC, plain) \
  X(glEndQuery, PFNGLENDQUERYPROC, plain) \
  X(glGetQueryObjectui64v, PFNGLGETQUERYOBJECTUI64VPROC, wait)

// The frame trace's one query: waits like glGetIntegerv, so it never reaches
// the driver from a thread without a context.
#define ABL_GLQ_LATE_API_ROWS(X) X(glGetTexParameteriv, PFNGLGETTEXPARAMETERIVPROC, wait)

#define ABL_GLQ_ROWS(X) ABL_GLQ_API_ROWS(X) ABL_GLQ_NAMED_ROWS(X) ABL_GLQ_LATE_API_ROWS(X)

enum GlqRowId : i32 {
#define ABL_GLQ_ROW_ID(name, type, kind) glq_row_##name,
  ABL_GLQ_ROWS(ABL_GLQ_ROW_ID)
#undef ABL_GLQ_ROW_ID
  glq_row_count
};

struct GlqTableRow {
  const char* name;
  void** real_entry;  // the driver's function; null when it lacks it
  void* wrapper;
  void** api_slot;  // the GlApi slot of the same name, or null
};
// glq_row_count rows, then one all zero.
extern const GlqTableRow glq_table[];

// The driver's functions by row, filled on the GL thread at start-up.
extern void* glq_real_entry[glq_row_count];
template <i32 Row>
struct GlqRowType;
#define ABL_GLQ_ROW_TYPE(name, type, kind) \
  template <>                              \
  struct GlqRowType<glq_row_##name> {      \
    using Fn = type;                       \
  };
ABL_GLQ_ROWS(ABL_GLQ_ROW_TYPE)
#undef ABL_GLQ_ROW_TYPE
template <i32 Row>
inline typename GlqRowType<Row>::Fn glq_real() {
  return reinterpret_cast<typename GlqRowType<Row>::Fn>(glq_real_entry[Row]);
}

// The row of that name, or null.
const GlqTableRow* glq_find_row(const char* name);
// On the GL thread with its context current and gl_api loaded: the real
// entries from the GlApi slots (or the lookup for rows without one, null
// where the context lacks the function), then the wrappers into the slots
// that have a real entry.
void glq_table_fill(void* (*lookup)(const char* name));
// Tests only: the producer-side state and the name pools back to start.
void glq_table_reset_for_test();

// Copy lengths from the producer-side unpack state.
i32 glq_unpack_buffer_bound();
u64 glq_bytes_per_pixel(GLenum format, GLenum type);
u64 glq_texel_size(GLenum format, GLenum type);
u64 glq_unpack_size(GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type);
