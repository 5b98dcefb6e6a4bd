// Themes and the translator.
//
// A theme is a folder share/themes/<name>; its theme.xml (optional) gives the
// default label font and colour. The translator maps texts to the target
// language from share/translations/lang_<code>.xml (optional) files of
// <text from="..." to="..."/> entries.
#pragma once

#include "framework/window.h"

#include <map>
#include <mutex>
#include <string>

namespace gui {

class ThemeManager {
public:
    static ThemeManager& instance();
    void setTheme(const std::string& name);
    std::string getTheme() const;
    // Folder of the current theme ("share/themes/<name>").
    std::string folder() const;
    std::string defaultFont() const;
    Color defaultTextColor() const;

private:
    mutable std::mutex mutex_;
    std::string name_ = "default";
    std::string font_ = "DejaVuSans.ttf";
    Color color_{255, 255, 255, 255};
};

class Translator {
public:
    static Translator& instance();
    void setTargetLang(int language);
    int getTargetLang() const;
    // The text in the target language, or the text itself when there is no
    // translation.
    std::string translate(const std::string& text) const;
    size_t entries() const;

private:
    mutable std::mutex mutex_;
    int language_ = 2;
    std::map<std::string, std::string> table_;
};

}  // namespace gui
