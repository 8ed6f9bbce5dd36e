// The widget of each control kind, bound to its model control both ways:
// Render() copies the model into the widget with the widget's signals
// blocked (a program's change never comes back as user input), and the
// widget's user-input signals call the control's User* calls, after which
// the widget is rendered again from the model (the model decides what the
// input did: a limit cut, a refused digit, a check box that does not
// toggle). Notifications are the model's, raised once per input.
#pragma once

#include <QEvent>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace qm::ui::qt::internal {

class ControlView : public WindowView {
 public:
  // Makes the widget of `control` inside `parent` and attaches the view.
  static std::unique_ptr<ControlView> Make(Control& control, QWidget* parent);
  ~ControlView() override;

  QWidget* widget() const { return m_widget; }
  Control* control() const { return m_control; }
  // Lets go of the model (it is being destroyed, or the view is).
  void Detach();

  void OnModelChanged(Window& window, Change what, int index) override;

 protected:
  ControlView(Control& control, QWidget* widget);
  // Copies the control's own state (text, items, checks ...) into the widget.
  virtual void RenderState() = 0;
  // Where the widget goes for the control's rectangle (pixels in its dialog).
  virtual QRect Placement(const RECT& rect) const;
  // The model's items changed (lists rebuild; others render their state).
  virtual void RenderItems(int /*index*/) { RenderState(); }
  // Runs a user's input against the model, then renders what it left.
  template <class F>
  void Input(F&& input) {
    if (!m_control) return;
    input();
    if (m_control) Render();
  }
  void Render();
  // The context of the view's signal connections: they end with the view,
  // before its widget goes (a widget outlives its view while its dialog's
  // window is torn down).
  QObject* context() const { return m_context.get(); }
  // Passes the widget's events to `onEvent` while the view lives.
  void Watch(QObject* watched, std::function<void(QEvent*)> onEvent);

  Control* m_control;
  QWidget* m_widget;

 private:
  std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
  std::vector<std::unique_ptr<QObject>> m_hooks;
};

// Win32 shows "&x" as an underlined x and "&&" as "&": the plain text of a
// caption for widgets that do not read mnemonics (labels).
QString PlainCaption(const std::string& text);
// Where the mnemonic letter of a caption is in its plain text, or -1.
int MnemonicIndex(const std::string& text);

}  // namespace qm::ui::qt::internal
