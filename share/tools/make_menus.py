#!/usr/bin/env python3
"""Writes the settings pages' dialog files of share/script and
share/silver_script from menus.txt. imagegen draws their images from the
same list, so the two always agree on names and sizes."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SHARE = os.path.dirname(HERE)
W, H = 480, 272
BAR = 44          # the title bar with "home" and "save"
GAP = 12
ROW = 20          # a row of a read-only list


def entries():
    with open(os.path.join(HERE, "menus.txt")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            dialog, folder, word, title, buttons = line.split("|")
            yield dialog, folder, word, title, [b.split(":") for b in buttons.split(",")]


def grid(count):
    """Rectangles of count buttons below the title bar."""
    cols = 4 if count > 6 else 3
    rows = (count + cols - 1) // cols
    bw = (W - GAP * (cols + 1)) // cols
    bh = min(72, (H - BAR - GAP * (rows + 1)) // max(rows, 1))
    out = []
    for i in range(count):
        r, c = divmod(i, cols)
        out.append((GAP + c * (bw + GAP), BAR + GAP + r * (bh + GAP), bw, bh))
    return out


def skinned(text, silver):
    """A name written "standard~silver" differs in the silver skin."""
    forms = text.split("~")
    return forms[1] if silver and len(forms) > 1 else forms[0]


def dialog(dialog_name, folder, word, buttons, images):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
           f'  <window name="{dialog_name}_window" kind="main" x="0" y="0" w="{W}" h="{H}" '
           f'bgimage="{images}/common/background.png">',
           f'    <image name="title" x="0" y="0" w="{W}" h="{BAR}" '
           f'image="{images}/{folder}/img_setting_title_{word}.png"/>']
    body = [b for b in buttons if b[1] in ("nav", "opt", "optd", "fix")]
    labels = [b for b in buttons if b[1] == "label"]
    shown = [b for b in buttons if b[1] == "img"]
    for b in buttons:
        if b[1] == "home":
            out.append(f'    <button name="{b[0]}" x="4" y="4" w="72" h="36" '
                       f'image="{images}/common/btn_home_n.png" pressimage="{images}/common/btn_home_p.png"/>')
        elif b[1] == "save":
            out.append(f'    <button name="{b[0]}" x="{W - 76}" y="4" w="72" h="36" '
                       f'image="{images}/common/btn_save_n.png" pressimage="{images}/common/btn_save_p.png"/>')
    if labels:
        # A read-only list: caption and value rows on the left, the images
        # and buttons in a column on the right.
        out.append(f'    <image name="list_bg" x="{GAP}" y="{BAR + 6}" w="300" h="{H - BAR - 12}" '
                   f'image="{images}/{folder}/set_inf.png"/>')
        for i, b in enumerate(labels):
            y = BAR + 10 + i * ROW
            out.append(f'    <label name="{b[0]}_caption" x="{GAP + 6}" y="{y}" w="150" h="{ROW}" size="14" '
                       f'align="left" text="{b[2]}"/>')
            out.append(f'    <label name="{b[0]}" x="{GAP + 160}" y="{y}" w="134" h="{ROW}" size="14" '
                       f'align="left" text="{b[3]}"/>')
        column = [(324, BAR + GAP + i * (72 + GAP), 144, 72) for i in range(len(shown) + len(body))]
        for b, (x, y, w, h) in zip(shown, column):
            # The same images in both skins.
            out.append(f'    <image name="{b[0]}" x="{x}" y="{y}" w="{w}" h="{h}" '
                       f'image="share/images/{folder}/{b[2]}_00.png"/>')
        places = column[len(shown):]
    else:
        places = grid(len(body))
    for b, (x, y, w, h) in zip(body, places):
        if b[1] == "nav":
            n, p = f"{b[2]}_normal.png", f"{b[2]}_press.png"
        elif b[1] == "fix":
            n, p = f"{b[2]}_n.png", f"{b[2]}_p.png"
        else:
            n, p = f"{b[2]}_00_n.png", f"{b[2]}_00_p.png"
        out.append(f'    <button name="{b[0]}" x="{x}" y="{y}" w="{w}" h="{h}" '
                   f'image="{images}/{folder}/{n}" pressimage="{images}/{folder}/{p}"/>')
    out += ["  </window>", "</dialog>", ""]
    return "\n".join(out)


# The lane calibration screen: seven windows, in the standard form only (the
# silver skin changes only its title images, which the screen sets itself).
# The arrows' window covers the screen and takes every touch; the others
# take none. The lines and the tire marks are moved by the screen.
CALIB = "share/images/calibration"
CALIB_WINDOWS = {
    "ldws_top": ('x="0" y="0" w="480" h="40" bgimage="{c}/top_bonnet.png"',
                 [("common_home", 4, 2, 72, 36, "cancle"), ("common_back", 404, 2, 72, 36, "rec")]),
    "ldws_body": ('x="0" y="0" w="480" h="272"',
                  [("left", 4, 170, 56, 44, "left"), ("right", 420, 170, 56, 44, "right"),
                   ("up", 4, 118, 56, 44, "up"), ("down", 420, 118, 56, 44, "down"),
                   ("function", 212, 118, 56, 44, "pos")]),
    "ldws_bottom": ('x="0" y="228" w="480" h="44" bgimage="{c}/bottom_sub.png"',
                    [("bonnet", 8, 2, 88, 40, "bline"), ("vanish", 102, 2, 88, 40, "vline"),
                     ("tire", 196, 2, 88, 40, "tire"), ("ltire", 290, 2, 88, 40, "ltire"),
                     ("rtire", 384, 2, 88, 40, "rtire")]),
    "ldws_vanish": ('x="60" y="154" w="378" h="3" bgimage="{c}/horizontal.png"', []),
    "ldws_bonnet": ('x="60" y="233" w="378" h="3" bgimage="{c}/horizontal.png"', []),
    "ldws_ltire": ('x="120" y="231" w="36" h="20" bgimage="{c}/tire05_n.png"', []),
    "ldws_rtire": ('x="324" y="231" w="36" h="20" bgimage="{c}/tire05_n.png"', []),
}


def calibration_dialog(name):
    geometry, buttons = CALIB_WINDOWS[name]
    focus = "" if name == "ldws_body" else ' focusable="false"'
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
           f'  <window name="{name}_window" kind="main" {geometry.format(c=CALIB)}{focus}>']
    for b, x, y, w, h, stem in buttons:
        out.append(f'    <button name="{b}" x="{x}" y="{y}" w="{w}" h="{h}" '
                   f'image="{CALIB}/{stem}_n.png" pressimage="{CALIB}/{stem}_p.png"/>')
    out += ["  </window>", "</dialog>", ""]
    return "\n".join(out)


def main():
    for script, images, silver in (("script", "share/images", False),
                                   ("silver_script", "share/silver_images", True)):
        for name, folder, word, _title, buttons in entries():
            name = skinned(name, silver)
            buttons = [[skinned(f, silver) for f in b] for b in buttons]
            path = os.path.join(SHARE, script, name + ".xml")
            with open(path, "w") as f:
                f.write(dialog(name, folder, word, buttons, images))
    for name in CALIB_WINDOWS:
        with open(os.path.join(SHARE, "script", name + ".xml"), "w") as f:
            f.write(calibration_dialog(name))


if __name__ == "__main__":
    main()
