#!/usr/bin/env python3
"""Writes the popup dialog files of share/script and share/silver_script from
popups.txt. The texts are drawn into the background images by imagegen."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SHARE = os.path.dirname(HERE)
W, H = 360, 200  # the popup frame's size


def entries():
    with open(os.path.join(HERE, "popups.txt")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            stem, kind, window, skins, text = line.split("|")
            yield stem, kind, window or stem + "_window", skins, text


def dialog(stem, kind, window, images):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
           f'  <window name="{window}" kind="child" x="0" y="0" w="{W}" h="{H}" '
           f'bgimage="{images}/popup/{stem}.png">']
    if kind == "yesno":
        out.append(f'    <button name="popup_yes" x="40" y="136" w="120" h="44" '
                   f'image="{images}/popup/btn_yes_n.png" pressimage="{images}/popup/btn_yes_p.png"/>')
        out.append(f'    <button name="popup_no" x="200" y="136" w="120" h="44" '
                   f'image="{images}/popup/btn_no_n.png" pressimage="{images}/popup/btn_no_p.png"/>')
    if kind == "noonly":
        out.append(f'    <button name="popup_no" x="120" y="136" w="120" h="44" '
                   f'image="{images}/popup/btn_no_n.png" pressimage="{images}/popup/btn_no_p.png"/>')
        out.append('    <label name="countdown" x="130" y="84" w="100" h="40" size="32" text="10"/>')
    if stem == "popup_event_file":
        out.append('    <label name="evt_cnt" x="130" y="84" w="100" h="40" size="28" text="0"/>')
    if stem == "popup_voltage_cut":
        out.append('    <image name="popup-l-img" x="20" y="60" w="64" h="64"/>')
        out.append('    <label name="popup-l-label1" x="90" y="60" w="250" h="30" size="18" align="left"/>')
        out.append('    <label name="popup-l-label2" x="90" y="94" w="250" h="30" size="18" align="left"/>')
    if kind == "language":
        for i, (name, label) in enumerate([("setting-korean", "korean"), ("setting-english", "english"),
                                           ("setting-japanese", "japanese")]):
            out.append(f'    <button name="{name}" x="{20 + i * 110}" y="110" w="100" h="44" '
                       f'image="{images}/popup/btn_{label}_n.png" pressimage="{images}/popup/btn_{label}_p.png"/>')
    out += ["  </window>", "</dialog>", ""]
    return "\n".join(out)


def frame(images):
    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
        f'  <window name="popup_main_window" kind="popup" x="60" y="36" w="{W}" h="{H}" '
        f'bgimage="{images}/popup/popup_frame.png"/>', "</dialog>", ""])


def loading(images):
    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
        f'  <window name="popup_loading_window" kind="child" x="0" y="0" w="{W}" h="{H}">',
        f'    <image name="popup_loading" x="140" y="60" w="80" h="80" '
        f'image="{images}/popup/loading/loading01.png"/>',
        "  </window>", "</dialog>", ""])


def main():
    for folder, images in (("script", "share/images"), ("silver_script", "share/silver_images")):
        os.makedirs(os.path.join(SHARE, folder), exist_ok=True)
        for stem, kind, window, skins, _ in entries():
            if skins == "script" and folder != "script":
                continue
            with open(os.path.join(SHARE, folder, stem + ".xml"), "w") as f:
                f.write(dialog(stem, kind, window, images))
    # The frame and the loading window always come from share/script.
    with open(os.path.join(SHARE, "script", "popup_main.xml"), "w") as f:
        f.write(frame("share/images"))
    with open(os.path.join(SHARE, "script", "popup_loading.xml"), "w") as f:
        f.write(loading("share/images"))


if __name__ == "__main__":
    main()
