// The web-process side of the page's message handlers.  WebKitGTK's script
// message handlers do not say which frame posted a message, so the handlers
// are made here, in the web process, once per frame: each frame's
// window.webkit.messageHandlers.<name>.postMessage ("cordovaBridge", the
// page bridge; "roskaLegacyStore", the web-store import's report) is a
// native function bound to that frame, and every message it takes is sent
// to the web view with the frame's main-frame flag and its URL at the time
// of the call (window.location, which a page cannot redefine).  A page
// cannot reach another frame's function across origins, and cannot forge
// the frame a message comes from.
//
// Message to the view: named after the handler, parameters (bss): main
// frame, the frame's URL, the body as JSON text.
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

struct FrameBinding {
  GWeakRef frame;
  GWeakRef page;
};

void freeBinding(gpointer data) {
  auto* b = static_cast<FrameBinding*>(data);
  g_weak_ref_clear(&b->frame);
  g_weak_ref_clear(&b->page);
  delete b;
}

void postMessage(char* handler, JSCValue* body, gpointer data) {
  auto* b = static_cast<FrameBinding*>(data);
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&b->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&b->page));
  if (frame && page) {
    char* json = jsc_value_to_json(body, 0);
    // The URL of the document that runs now: the frame's own URL turns into
    // that of a navigation in flight (even one the policy then refuses).
    std::string uri;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (JSCValue* href = jsc_context_evaluate(ctx, "window.location.href", -1)) {
      if (jsc_value_is_string(href)) {
        char* text = jsc_value_to_string(href);
        uri = text ? text : "";
        g_free(text);
      }
      g_object_unref(href);
    }
    g_object_unref(ctx);
    GVariant* params = g_variant_new("(bss)", webkit_frame_is_main_frame(frame), uri.c_str(), json ? json : "null");
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(handler ? handler : "", params), nullptr,
                                         nullptr, nullptr);
    g_free(json);
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* binding = new FrameBinding;
  g_weak_ref_init(&binding->frame, frame);
  g_weak_ref_init(&binding->page, page);
  JSCValue* fn = jsc_value_new_function(ctx, nullptr, G_CALLBACK(postMessage), binding, freeBinding, G_TYPE_NONE, 2,
                                        G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* install = jsc_context_evaluate(
      ctx,
      "(function(post){if(window.webkit!==undefined)return;"
      "function handler(name){return Object.freeze({postMessage:function(m){post(name,m);}});}"
      "var handlers=Object.freeze({cordovaBridge:handler('cordovaBridge'),roskaLegacyStore:handler('roskaLegacyStore')});"
      "Object.defineProperty(window,'webkit',{value:Object.freeze({messageHandlers:handlers}),"
      "configurable:false,writable:false,enumerable:false});})",
      -1);
  JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, fn, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(install);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared), nullptr);
}
