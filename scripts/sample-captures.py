#!/usr/bin/env python3
"""Uploads sample captures to a running Tavolin service over loop-back, as a phone would.

Usage: sample-captures.py PORT CODE [COUNT]

The products have Chinese titles, one of them empty and one very long, and every product
comes in several versions, so that the library shows what real use shows. Fixed seed: the
same call uploads the same products (with new capture identifiers).
"""
import json
import random
import sys
import urllib.request
import uuid

WORDS = ["夏季新款", "纯棉", "宽松", "男女同款", "加厚保暖", "防滑", "学生", "办公室", "大容量",
         "便携", "家用", "厨房", "收纳盒", "保温杯", "运动鞋", "连衣裙", "T恤", "手机壳",
         "数据线", "蓝牙耳机"]


def main():
    port, code = int(sys.argv[1]), sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    rng = random.Random(7)
    products = max(1, count // 3)
    for i in range(count):
        number = i % products
        goods = str(880000 + number)
        if number == 3:
            title = ""
        elif number == 5:
            title = "超长标题：" + "".join(rng.choice(WORDS) for _ in range(30))
        else:
            title = " ".join(rng.sample(WORDS, rng.randint(2, 5))) + f" {number}号"
        product = {
            "goods": {"goods_id": goods, "goods_name": title,
                      "goods_desc": "这是一段商品描述，包含材质、尺码与洗涤说明。" * 3},
            "sku": [{"sku_id": k, "spec": f"颜色{k}"} for k in range(rng.randint(1, 6))],
            "price": {"min": rng.randint(500, 99000)},
            "section_list": [], "secondary_api": {}, "activity_collection": {},
        }
        envelope = {"protocol": 1, "platform": "pinduoduo", "capture_id": str(uuid.uuid4()),
                    "run_id": str(uuid.uuid4()), "goods_id": goods,
                    "captured_at": 1765700000000 + i * 61000, "product": product}
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/api/v1/products",
            data=json.dumps(envelope, ensure_ascii=False).encode(),
            headers={"Authorization": "Bearer " + code, "Content-Type": "application/json"})
        with urllib.request.urlopen(request) as response:
            response.read()
    print(f"uploaded {count} captures", file=sys.stderr)


if __name__ == "__main__":
    main()
