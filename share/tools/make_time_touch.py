#!/usr/bin/env python3
"""Writes the dialog files of the date and time page (menu_timezone.xml) and
of the touch calibration screen (menu_cal.xml, menu_cal_bottom.xml) in
share/script and share/silver_script, and the English texts of the page's
97 zone keys (share/translations/lang_2.xml). imagegen draws their images
with the sizes used here."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SHARE = os.path.dirname(HERE)
W, H = 480, 272


def timezone(images):
    d = f"{images}/menu_timezone"
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
           f'  <window name="menu_timezone_window" kind="main" x="0" y="0" w="{W}" h="{H}" '
           f'bgimage="{images}/common/background.png">',
           f'    <image name="title" x="0" y="0" w="{W}" h="44" image="{d}/img_setting_title_timezone.png"/>',
           f'    <image name="clock_bg" x="0" y="44" w="{W}" h="228" image="{d}/icon_setting_clock_bg.png"/>',
           f'    <button name="home" x="4" y="4" w="72" h="36" image="{images}/common/btn_home_n.png" '
           f'pressimage="{images}/common/btn_home_p.png"/>']
    # name, x, y, w, h, image stem
    fields = [("year", 24, 64, 96, 48, "2014"), ("month", 132, 64, 64, 48, "04"),
              ("day", 208, 64, 64, 48, "04"), ("afternoon", 24, 136, 64, 48, "04"),
              ("hour", 100, 136, 64, 48, "04"), ("minute", 176, 136, 64, 48, "04"),
              ("utc", 24, 208, 320, 48, "utc")]
    for name, x, y, w, h, stem in fields:
        n, p = (f"{stem}.png", f"{stem}_p.png") if stem == "utc" else (f"{stem}_n.png", f"{stem}_p.png")
        out.append(f'    <button name="{name}" x="{x}" y="{y}" w="{w}" h="{h}" image="{d}/{n}" '
                   f'selimage="{d}/{p}" pressimage="{d}/{p}" selpressimage="{d}/{p}"/>')
    for name, x, y, w, h, _stem in fields:
        size = 16 if name == "utc" else 22
        out.append(f'    <label name="{name}_label" x="{x}" y="{y}" w="{w}" h="{h}" size="{size}" text=""/>')
    for name, y in (("up", 64), ("down", 150)):
        out.append(f'    <button name="{name}" x="368" y="{y}" w="96" h="72" image="{d}/{name}_n.png" '
                   f'selimage="{d}/{name}_p.png" pressimage="{d}/{name}_p.png" selpressimage="{d}/{name}_p.png"/>')
    out += ["  </window>", "</dialog>", ""]
    return "\n".join(out)


def calibration(images):
    d = f"{images}/menu_touch"
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
           f'  <window name="menu_cal_window" kind="main" x="0" y="0" w="{W}" h="{H}" bgcolor="#000000FF">']
    # Each target's centre: columns W/8 and 7W/8, rows H/8, H/2 and 7H/8.
    cols = (W // 8, 7 * W // 8)
    rows = (H // 8, H // 2, 7 * H // 8)
    for r, cy in enumerate(rows):
        for c, cx in enumerate(cols):
            out.append(f'    <image name="point{r}{c}" x="{cx - 12}" y="{cy - 12}" w="24" h="24" '
                       f'image="{d}/point.png" visible="false"/>')
    out.append(f'    <image name="touch" x="120" y="100" w="240" h="72" image="{d}/start.png"/>')
    out += ["  </window>", "</dialog>", ""]
    return "\n".join(out)


def bottom(images):
    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
        f'  <window name="menu_cal_bottom_window" kind="main" x="0" y="212" w="{W}" h="60" bgcolor="#000000B0">',
        f'    <button name="save" x="204" y="12" w="72" h="36" image="{images}/common/btn_save_n.png" '
        f'pressimage="{images}/common/btn_save_p.png"/>',
        "  </window>", "</dialog>", ""])


# The zones' offsets in minutes, by the last index of each run of zones.
ZONES = [(0, -660), (1, -600), (2, -540), (4, -480), (7, -420), (11, -360), (14, -300), (15, -270),
         (20, -240), (21, -210), (27, -180), (28, -120), (30, -60), (34, 0), (40, 60), (50, 120),
         (55, 180), (56, 210), (62, 240), (63, 270), (65, 300), (67, 330), (68, 345), (71, 360),
         (72, 390), (74, 420), (80, 480), (83, 540), (85, 570), (90, 600), (92, 660), (96, 720)]


def translations():
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<translations>"]
    index = 0
    for last, minutes in ZONES:
        while index <= last:
            sign = "-" if minutes < 0 else "+"
            h, m = divmod(abs(minutes), 60)
            out.append(f'  <text from="UTC_TIMEZONE_{index:03d}_STR" to="UTC{sign}{h:02d}:{m:02d}"/>')
            index += 1
    out += ["</translations>", ""]
    return "\n".join(out)


def main():
    os.makedirs(os.path.join(SHARE, "translations"), exist_ok=True)
    with open(os.path.join(SHARE, "translations", "lang_2.xml"), "w") as f:
        f.write(translations())
    for script, images in (("script", "share/images"), ("silver_script", "share/silver_images")):
        for name, make in (("menu_timezone", timezone), ("menu_cal", calibration), ("menu_cal_bottom", bottom)):
            with open(os.path.join(SHARE, script, name + ".xml"), "w") as f:
                f.write(make(images))


if __name__ == "__main__":
    main()
