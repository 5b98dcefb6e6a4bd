#include "frontend/menus/MenuImagePage.h"

#include "common/log.h"
#include "frontend/screens/PopupCtrl.h"

void MenuImagePage::setSysInfo() {
    const SysInfo before = g_sysInfo;
    if (!storeChanges()) return;
    if (applyToCamera()) {
        saveAndTell();
        return;
    }
    // The camera keeps what it had: so do the record and the file.
    for (const PageButton& b : spec_.buttons)
        if (b.field) g_sysInfo.*b.field = before.*b.field;
    ULOG(spec_.className, "camera did not take the levels: settings not saved");
    if (g_popupCtrl) {
        g_popupCtrl->popup_use_general(2, imagesFolder() + kCameraErrorImage);
        waitPagePopup(5000);
    }
}
