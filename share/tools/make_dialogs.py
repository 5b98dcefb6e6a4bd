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


def live(images):
    """The live view (480 x 272): the colour key (50, 50, 60) lets the
    camera picture through; the top bar, the clock view and the buttons lie
    over it."""
    b = f"{images}/live"
    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>', "<dialog>",
        '  <window name="live_window" kind="main" x="0" y="0" w="480" h="272" bgcolor="#32323CFF">',
        '    <image name="live_widget" x="0" y="0" w="480" h="272"/>',
        f'    <window name="top_widget" x="0" y="0" w="480" h="28" bgimage="{b}/top_bar.png">',
        '      <label name="top_datetime" x="8" y="2" w="250" h="24" size="15" align="left"/>',
        '      <image name="top_rec" x="300" y="4" w="44" h="20" image="share/images/live/rec.png"/>',
        f'      <image name="top_gps" x="352" y="4" w="44" h="20" image="{b}/gps.png" visible="false"/>',
        '      <label name="top_volt" x="404" y="2" w="70" h="24" size="15" align="right"/>',
        "    </window>",
        '    <label name="body_ampm" x="40" y="70" w="80" h="40" size="24" visible="false"/>',
        '    <label name="body_time" x="120" y="50" w="240" h="80" size="60" visible="false"/>',
        '    <label name="body_date" x="90" y="136" w="300" h="36" size="22" visible="false"/>',
        '    <image name="body_debug" x="8" y="36" w="60" h="24" visible="false"/>',
        '    <label name="body_debug_label" x="72" y="36" w="100" h="24" size="15" align="left" visible="false"/>',
        f'    <button name="bottom_rec" x="8" y="212" w="110" h="52" image="{b}/btn_bbx_ready_rec_00_n.png" '
        f'pressimage="{b}/btn_bbx_ready_rec_00_p.png"/>',
        f'    <button name="bottom_mic" x="126" y="212" w="110" h="52" image="{b}/btn_bbx_mic_00_n.png" '
        f'pressimage="{b}/btn_bbx_mic_00_p.png"/>',
        f'    <button name="bottom_parking" x="244" y="212" w="110" h="52" image="{b}/btn_bbx_parking_00_n.png" '
        f'pressimage="{b}/btn_bbx_parking_00_p.png"/>',
        f'    <button name="bottom_system" x="362" y="212" w="110" h="52" image="{b}/btn_bbx_system_n.png" '
        f'pressimage="{b}/btn_bbx_system_p.png"/>',
        f'    <button name="body_cvbs" x="400" y="40" w="72" h="40" image="{b}/btn_cvbs_n.png" '
        f'pressimage="{b}/btn_cvbs_p.png" visible="false"/>',
        "  </window>", "</dialog>", ""])


def main():
    for folder, images in (("script", "share/images"), ("silver_script", "share/silver_images")):
        os.makedirs(os.path.join(SHARE, folder), exist_ok=True)
        for stem, kind, window, skins, _ in entries():
            if skins == "script" and folder != "script":
                continue
            with open(os.path.join(SHARE, folder, stem + ".xml"), "w") as f:
                f.write(dialog(stem, kind, window, images))
    for folder, images in (("script", "share/images"), ("silver_script", "share/silver_images")):
        with open(os.path.join(SHARE, folder, "live.xml"), "w") as f:
            f.write(live(images))
    # The frame and the loading window always come from share/script.
    with open(os.path.join(SHARE, "script", "popup_main.xml"), "w") as f:
        f.write(frame("share/images"))
    with open(os.path.join(SHARE, "script", "popup_loading.xml"), "w") as f:
        f.write(loading("share/images"))


if __name__ == "__main__":
    main()
