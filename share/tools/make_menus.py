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


def dialog(dialog_name, folder, word, buttons, images):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
           f'  <window name="{dialog_name}_window" kind="main" x="0" y="0" w="{W}" h="{H}" '
           f'bgimage="{images}/common/background.png">',
           f'    <image name="title" x="0" y="0" w="{W}" h="{BAR}" '
           f'image="{images}/{folder}/img_setting_title_{word}.png"/>']
    body = [b for b in buttons if b[1] in ("nav", "opt")]
    for b in buttons:
        if b[1] == "home":
            out.append(f'    <button name="{b[0]}" x="4" y="4" w="72" h="36" '
                       f'image="{images}/common/btn_home_n.png" pressimage="{images}/common/btn_home_p.png"/>')
        elif b[1] == "save":
            out.append(f'    <button name="{b[0]}" x="{W - 76}" y="4" w="72" h="36" '
                       f'image="{images}/common/btn_save_n.png" pressimage="{images}/common/btn_save_p.png"/>')
    for b, (x, y, w, h) in zip(body, grid(len(body))):
        if b[1] == "nav":
            n, p = f"{b[2]}_normal.png", f"{b[2]}_press.png"
        else:
            n, p = f"{b[2]}_00_n.png", f"{b[2]}_00_p.png"
        out.append(f'    <button name="{b[0]}" x="{x}" y="{y}" w="{w}" h="{h}" '
                   f'image="{images}/{folder}/{n}" pressimage="{images}/{folder}/{p}"/>')
    out += ["  </window>", "</dialog>", ""]
    return "\n".join(out)


def main():
    for script, images in (("script", "share/images"), ("silver_script", "share/silver_images")):
        for name, folder, word, _title, buttons in entries():
            path = os.path.join(SHARE, script, name + ".xml")
            with open(path, "w") as f:
                f.write(dialog(name, folder, word, buttons, images))


if __name__ == "__main__":
    main()
