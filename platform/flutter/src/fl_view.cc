#include "flutter_linux/fl_view.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>

#include "fl_private.h"
#include "json_values.h"

// The engine renders its first frame off-screen about one frame interval after it starts.
constexpr guint kFirstFrameDelayMs = 16;

// What the view draws while no Dart side sends it frames.
constexpr char kNoDartSideLine[] = "No Dart side is connected";
// Names a file to which the view appends each new frame it draws, one JSON line
// {"width","height","lines"} per frame, so that a test can tell what is on screen.
constexpr char kFrameLogVariable[] = "FLUTTER_STANDIN_FRAME_LOG";

// Frame layout: the text is sized to the window so that a frame of this many lines fills its
// height; a longer frame gets smaller text, a shorter one is centred at that size.
constexpr int kRowsPerWindow = 14;
constexpr double kMarginFraction = 0.03;  // Of the window's smaller side.
constexpr double kFontToRow = 0.7;        // Font size over line height.
constexpr GdkRGBA kTextColor = {0.91, 0.91, 0.91, 1.0};

struct _FlView {
  GtkDrawingArea parent_instance;
  FlDartProject* project;    // Owned reference.
  FlEngine* engine;          // Owned reference.
  GdkRGBA background;        // Painted where the Flutter UI would be.
  guint first_frame_source;  // Pending first-frame timeout; 0 when none.
  gboolean first_frame_drawn;
  gchar* logged_frame;  // Owned; the frame last written to the frame log, as JSON text.
};

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FlView, fl_view, GTK_TYPE_DRAWING_AREA,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(),
                                              fl_view_plugin_registry_iface_init))

enum { kSignalFirstFrame, kLastSignal };
static guint fl_view_signals[kLastSignal];

static FlPluginRegistrar* fl_view_get_registrar_for_plugin(FlPluginRegistry* registry,
                                                           const gchar* name) {
  FlView* self = FL_VIEW(registry);
  fl_engine_send_event(
      self->engine,
      flutter_standin::MakeEvent("registrar", {{"plugin", flutter_standin::JsonString(name)}}));
  return fl_plugin_registrar_new(self, fl_engine_get_binary_messenger(self->engine), name);
}

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = fl_view_get_registrar_for_plugin;
}

// Called by the main loop once the engine has had time to draw its first frame.
static gboolean first_frame_cb(gpointer data) {
  FlView* self = FL_VIEW(data);
  self->first_frame_source = 0;
  self->first_frame_drawn = TRUE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(self));
  // Tells the driver whether the window was already on screen when the frame was ready.
  fl_engine_send_event(
      self->engine,
      flutter_standin::MakeEvent(
          "first_frame",
          {{"window_mapped",
            json_node_init_boolean(json_node_alloc(), gtk_widget_get_mapped(toplevel))}}));
  g_signal_emit(self, fl_view_signals[kSignalFirstFrame], 0);
  return G_SOURCE_REMOVE;
}

static void fl_view_realize(GtkWidget* widget) {
  FlView* self = FL_VIEW(widget);
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  g_autoptr(GError) error = nullptr;
  if (!fl_engine_start(self->engine, &error)) {
    g_warning("Failed to start Flutter engine: %s", error->message);
    return;
  }
  if (!self->first_frame_drawn && self->first_frame_source == 0) {
    self->first_frame_source = g_timeout_add(kFirstFrameDelayMs, first_frame_cb, self);
  }
}

// Appends the frame to the frame log when it differs from the last one written there.
static void log_frame(FlView* self, int width, int height, const gchar* const* lines) {
  const gchar* path = g_getenv(kFrameLogVariable);
  if (path == nullptr) return;
  g_autoptr(JsonBuilder) builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "width");
  json_builder_add_int_value(builder, width);
  json_builder_set_member_name(builder, "height");
  json_builder_add_int_value(builder, height);
  json_builder_set_member_name(builder, "lines");
  json_builder_begin_array(builder);
  for (const gchar* const* line = lines; *line != nullptr; ++line) {
    json_builder_add_string_value(builder, *line);
  }
  json_builder_end_array(builder);
  json_builder_end_object(builder);
  g_autoptr(JsonNode) frame = json_builder_get_root(builder);
  g_autofree gchar* text = json_to_string(frame, FALSE);
  if (g_strcmp0(text, self->logged_frame) == 0) return;
  FILE* log = fopen(path, "a");
  if (log == nullptr) return;
  fprintf(log, "%s\n", text);
  fclose(log);
  g_free(self->logged_frame);
  self->logged_frame = static_cast<gchar*>(g_steal_pointer(&text));
}

// Draws `lines` top to bottom, left-aligned; lines wider than the window end in an ellipsis.
static void draw_lines(cairo_t* cr, int width, int height, const gchar* const* lines) {
  const int count = static_cast<int>(g_strv_length(const_cast<gchar**>(lines)));
  if (count == 0) return;
  const double margin = std::min(width, height) * kMarginFraction;
  const double row_height = (height - 2 * margin) / std::max(count, kRowsPerWindow);
  if (row_height < 1) return;
  const double top = (height - row_height * count) / 2;
  g_autoptr(PangoFontDescription) font = pango_font_description_from_string("Monospace");
  pango_font_description_set_absolute_size(font, row_height * kFontToRow * PANGO_SCALE);
  g_autoptr(PangoLayout) layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_width(layout, static_cast<int>((width - 2 * margin) * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  gdk_cairo_set_source_rgba(cr, &kTextColor);
  for (int i = 0; i < count; ++i) {
    pango_layout_set_text(layout, lines[i], -1);
    int text_height = 0;
    pango_layout_get_pixel_size(layout, nullptr, &text_height);
    cairo_move_to(cr, margin, top + i * row_height + (row_height - text_height) / 2);
    pango_cairo_show_layout(cr, layout);
  }
}

static gboolean fl_view_draw(GtkWidget* widget, cairo_t* cr) {
  FlView* self = FL_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  static const gchar* const kNoDartSide[] = {kNoDartSideLine, nullptr};
  const gchar* const* lines = fl_engine_get_render_lines(self->engine);
  if (lines == nullptr) lines = kNoDartSide;
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  draw_lines(cr, width, height, lines);
  log_frame(self, width, height, lines);
  return TRUE;
}

static void fl_view_dispose(GObject* object) {
  FlView* self = FL_VIEW(object);
  if (self->first_frame_source != 0) {
    g_source_remove(self->first_frame_source);
    self->first_frame_source = 0;
  }
  if (self->engine != nullptr) fl_engine_set_render_observer(self->engine, nullptr);
  g_clear_object(&self->engine);
  g_clear_object(&self->project);
  g_clear_pointer(&self->logged_frame, g_free);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = fl_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = fl_view_draw;
  fl_view_signals[kSignalFirstFrame] =
      g_signal_new("first-frame", fl_view_get_type(), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 0);
}

static void fl_view_init(FlView* self) {
  self->background = GdkRGBA{0.0, 0.0, 0.0, 1.0};
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));
  self->engine = fl_engine_new(project);
  // Stopped in dispose, before the view lets its engine go.
  fl_engine_set_render_observer(self->engine, [self] { gtk_widget_queue_draw(GTK_WIDGET(self)); });
  return self;
}

FlEngine* fl_view_get_engine(FlView* self) {
  g_return_val_if_fail(FL_IS_VIEW(self), nullptr);
  return self->engine;
}

void fl_view_set_background_color(FlView* self, const GdkRGBA* color) {
  g_return_if_fail(FL_IS_VIEW(self));
  g_return_if_fail(color != nullptr);
  self->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(self));
}
