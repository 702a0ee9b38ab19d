// The bridge through which the IO layer reaches the window's controller.
#pragma once

class CPanelClass {
  public:
    // The owner is the controller, not retained; the bridge becomes controlDlg.
    explicit CPanelClass(void* owner);
    virtual ~CPanelClass();

    void ShowInfo(long item, bool visible, long unused, const char* text);
    void Invalidate(bool all);

  private:
    void* m_owner;
};

// The most recently made bridge (null once it is gone).
extern CPanelClass* controlDlg;
