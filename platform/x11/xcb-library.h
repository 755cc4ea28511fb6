/*
 * Declares a table of function pointers through which xcb and RandR are called, so that the
 * calling code needs neither library at link time. Two lists pair each exported symbol with a
 * short member name; a list produces nothing until it is handed a macro, which it applies to every
 * row. Library expands both lists into its members, and library() hands the table out read-only.
 * The headers are still needed to build, as they supply the types and signatures. A direct call to
 * xcb_flush instead of the member flush would bring the link dependency back.
 */
#pragma once

// xcb and its RandR extension, loaded when the X11 display stack is chosen. Linking them would
// map them (and libXau, libXdmcp) into every role, the rig's included.

#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace lv::xcb {

// Each row is X(exported symbol, member name). A row added here becomes a member of Library with
// no other edit in the struct. Every row but the last must end in a backslash, and a // comment
// inside the list would swallow the rows after it, because lines are joined before comments are
// removed. connect gives a non-null connection even on failure, so connectionHasError has to be
// asked. What getSetup and getExtensionData return belongs to the connection and must not be
// freed.
#define LV_XCB_FUNCTIONS(X)                           \
    X(xcb_connect, connect)                           \
    X(xcb_disconnect, disconnect)                     \
    X(xcb_connection_has_error, connectionHasError)   \
    X(xcb_get_setup, getSetup)                        \
    X(xcb_setup_roots_iterator, setupRootsIterator)   \
    X(xcb_screen_next, screenNext)                    \
    X(xcb_get_file_descriptor, getFileDescriptor)     \
    X(xcb_flush, flush)                               \
    X(xcb_poll_for_event, pollForEvent)               \
    X(xcb_get_extension_data, getExtensionData)       \
    X(xcb_prefetch_extension_data, prefetchExtensionData) \
    X(xcb_query_extension, queryExtension)            \
    X(xcb_query_extension_reply, queryExtensionReply) \
    X(xcb_intern_atom, internAtom)                    \
    X(xcb_intern_atom_reply, internAtomReply)         \
    X(xcb_grab_server, grabServer)                    \
    X(xcb_ungrab_server, ungrabServer)                \
    X(xcb_get_geometry, getGeometry)                  \
    X(xcb_get_geometry_reply, getGeometryReply)       \
    X(xcb_request_check, requestCheck)

// A request returns a cookie, and its Reply partner waits for the answer, so several requests can
// be sent before the first wait. Accessors such as outputInfoCrtcs point into the reply block and
// are valid only while it lives. outputPropertyDataLength counts bytes: one 32-bit item gives 4.
// Requests named Checked have no reply, and their errors are collected with requestCheck from the
// core list; setCrtcConfig and setPanning can also be refused through the status in their reply.
#define LV_XCB_RANDR_FUNCTIONS(X)                                                                 \
    X(xcb_randr_query_version, queryVersion)                                                      \
    X(xcb_randr_query_version_reply, queryVersionReply)                                           \
    X(xcb_randr_get_screen_resources_current, getScreenResourcesCurrent)                          \
    X(xcb_randr_get_screen_resources_current_reply, getScreenResourcesCurrentReply)               \
    X(xcb_randr_get_screen_resources_current_outputs, screenResourcesCurrentOutputs)              \
    X(xcb_randr_get_screen_resources_current_outputs_length, screenResourcesCurrentOutputsLength) \
    X(xcb_randr_get_screen_resources_current_crtcs, screenResourcesCurrentCrtcs)                  \
    X(xcb_randr_get_screen_resources_current_crtcs_length, screenResourcesCurrentCrtcsLength)     \
    X(xcb_randr_get_screen_resources_current_modes, screenResourcesCurrentModes)                  \
    X(xcb_randr_get_screen_resources_current_modes_length, screenResourcesCurrentModesLength)     \
    X(xcb_randr_get_output_info, getOutputInfo)                                                   \
    X(xcb_randr_get_output_info_reply, getOutputInfoReply)                                        \
    X(xcb_randr_get_output_info_name, outputInfoName)                                             \
    X(xcb_randr_get_output_info_name_length, outputInfoNameLength)                                \
    X(xcb_randr_get_output_info_crtcs, outputInfoCrtcs)                                           \
    X(xcb_randr_get_output_info_crtcs_length, outputInfoCrtcsLength)                              \
    X(xcb_randr_get_output_info_modes, outputInfoModes)                                           \
    X(xcb_randr_get_output_info_modes_length, outputInfoModesLength)                              \
    X(xcb_randr_get_crtc_info, getCrtcInfo)                                                       \
    X(xcb_randr_get_crtc_info_reply, getCrtcInfoReply)                                            \
    X(xcb_randr_get_crtc_info_outputs, crtcInfoOutputs)                                           \
    X(xcb_randr_get_crtc_info_outputs_length, crtcInfoOutputsLength)                              \
    X(xcb_randr_get_output_primary, getOutputPrimary)                                             \
    X(xcb_randr_get_output_primary_reply, getOutputPrimaryReply)                                  \
    X(xcb_randr_set_output_primary_checked, setOutputPrimaryChecked)                              \
    X(xcb_randr_get_output_property, getOutputProperty)                                           \
    X(xcb_randr_get_output_property_reply, getOutputPropertyReply)                                \
    X(xcb_randr_get_output_property_data, outputPropertyData)                                     \
    X(xcb_randr_get_output_property_data_length, outputPropertyDataLength)                        \
    X(xcb_randr_set_crtc_config, setCrtcConfig)                                                   \
    X(xcb_randr_set_crtc_config_reply, setCrtcConfigReply)                                        \
    X(xcb_randr_set_screen_size_checked, setScreenSizeChecked)                                    \
    X(xcb_randr_get_screen_size_range, getScreenSizeRange)                                        \
    X(xcb_randr_get_screen_size_range_reply, getScreenSizeRangeReply)                             \
    X(xcb_randr_get_panning, getPanning)                                                          \
    X(xcb_randr_get_panning_reply, getPanningReply)                                               \
    X(xcb_randr_set_panning, setPanning)                                                          \
    X(xcb_randr_set_panning_reply, setPanningReply)                                               \
    X(xcb_randr_get_crtc_transform, getCrtcTransform)                                             \
    X(xcb_randr_get_crtc_transform_reply, getCrtcTransformReply)                                  \
    X(xcb_randr_get_crtc_transform_current_filter_name, crtcTransformFilterName)                  \
    X(xcb_randr_get_crtc_transform_current_filter_name_length, crtcTransformFilterNameLength)     \
    X(xcb_randr_get_crtc_transform_current_params, crtcTransformParams)                           \
    X(xcb_randr_get_crtc_transform_current_params_length, crtcTransformParamsLength)              \
    X(xcb_randr_set_crtc_transform_checked, setCrtcTransformChecked)                              \
    X(xcb_randr_select_input_checked, selectInputChecked)

// Both lists share this one scope, so a member name may appear only once across the two. Every
// pointer starts null and must be filled before it is called.
struct Library {
// decltype does not evaluate its operand, so naming the symbol here creates no reference for the
// linker, and the pointer type follows the header's own declaration. X(xcb_flush, flush) becomes
// decltype(&::xcb_flush) flush = nullptr; which is an int (*)(xcb_connection_t*).
#define LV_XCB_MEMBER(symbol, member) decltype(&::symbol) member = nullptr;
    // No semicolon follows the expansions because the macro ends each member with its own. The
    // macro is undefined afterwards, while the two lists stay defined for any includer to expand
    // with a macro of its own.
    LV_XCB_FUNCTIONS(LV_XCB_MEMBER)
    LV_XCB_RANDR_FUNCTIONS(LV_XCB_MEMBER)
#undef LV_XCB_MEMBER
    xcb_extension_t* randrID = nullptr;  // xcb_randr_id
};

// The loaded libraries, or null with one sentence in `error` when they are not installed.
const Library* library(const char** error = nullptr);

}  // namespace lv::xcb
